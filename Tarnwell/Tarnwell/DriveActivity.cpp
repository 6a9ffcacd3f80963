#include "DriveActivity.h"

void DriveActivity::update(const std::string& name, const std::function<void(State&)>& change) {
  State& state = states_[name];
  const bool busyBefore = state.calls > 0 || state.tool;
  change(state);
  const bool busyAfter = state.calls > 0 || state.tool;
  if (!busyAfter)
    states_.erase(name);
  if (busyBefore != busyAfter)
    emit changed(QString::fromStdString(name));
}

void DriveActivity::beginCall(const std::string& name) {
  update(name, [](State& s) { ++s.calls; });
}

void DriveActivity::endCall(const std::string& name) {
  update(name, [](State& s) { s.calls = std::max(0, s.calls - 1); });
}

void DriveActivity::beginTool(const std::string& name) {
  update(name, [](State& s) { s.tool = true; });
}

void DriveActivity::endTool(const std::string& name) {
  update(name, [](State& s) { s.tool = false; });
}

bool DriveActivity::isBusy(const std::string& name) const {
  return states_.count(name) != 0;
}

bool DriveActivity::isToolRunning(const std::string& name) const {
  auto it = states_.find(name);
  return it != states_.end() && it->second.tool;
}
