#pragma once
// The slides' spring: a mass on a damped spring let go from rest at the start value, moving to
// the end value (mass 6.78, stiffness 301.81, damping 75.28: under-damped, overshooting by less
// than 1%). It runs for its settling time (about 1.35 s, when the swing left is below 0.1% of
// the distance) and then rests exactly on the end value.
namespace SpringAnimation {

inline constexpr double kMass = 6.78;
inline constexpr double kStiffness = 301.81;
inline constexpr double kDamping = 75.28;

// The share of the distance still to go `t` seconds after the start (1 at 0, 0 once settled;
// negative while overshooting).
double remaining(double t);
// How long the spring runs.
double settlingDuration();
// The value `t` seconds after the start: `from` before the start, exactly `to` once settled.
double value(double from, double to, double t);

}  // namespace SpringAnimation
