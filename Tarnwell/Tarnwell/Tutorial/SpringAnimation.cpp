/*
 * Works out the position of an under-damped spring at a given time in closed form, so frames may
 * come at irregular times.
 */
#include "SpringAnimation.h"

#include <cmath>

namespace SpringAnimation {
namespace {

// Each member uses those above it, so their order matters. zeta must stay below 1 (here about
// 0.83), or omegaD becomes zero or not a number.
struct Spring {
  double omega0 = std::sqrt(kStiffness / kMass);
  double zeta = kDamping / (2 * std::sqrt(kStiffness * kMass));
  double decay = zeta * omega0;
  double omegaD = omega0 * std::sqrt(1 - zeta * zeta);
};

const Spring& spring() {
  static const Spring s;
  return s;
}

}  // namespace

double remaining(double t) {
  if (t <= 0)
    return 1;
  const Spring& s = spring();
  return std::exp(-s.decay * t) * (std::cos(s.omegaD * t) + s.decay / s.omegaD * std::sin(s.omegaD * t));
}

double settlingDuration() {
  // The swing's envelope is e^(-decay t) / sqrt(1 - zeta^2); settled below 1/1000 of the distance.
  const Spring& s = spring();
  return std::log(1000.0 / std::sqrt(1 - s.zeta * s.zeta)) / s.decay;
}

double value(double from, double to, double t) {
  if (t >= settlingDuration())
    return to;
  return to + (from - to) * remaining(t);
}

}  // namespace SpringAnimation
