/*
 * Keeps one entry per busy drive, holding its calls in order of arrival and at most one tool.
 * Changes go through a single function that compares what the drive shows before and after, and
 * emits the signal just when that differs. An entry is removed as soon as it has neither call nor
 * tool, so being in the map is what busy means.
 */
#include "DriveActivity.h"

#include <algorithm>

std::optional<DriveActivity::Doing> DriveActivity::doingOf(const State& state) {
  if (!state.calls.empty())
    return Doing{state.calls.front().operation, state.calls.front().waiting};
  if (state.tool)
    return Doing{*state.tool, false};
  return std::nullopt;
}

void DriveActivity::update(const std::string& name, const std::function<void(State&)>& change) {
  State& state = states_[name];
  const std::optional<Doing> before = doingOf(state);
  change(state);
  const std::optional<Doing> after = doingOf(state);
  // Erased before the signal, so a slot that asks isBusy gets the new answer. `state` dangles from
  // here on.
  if (!after)
    states_.erase(name);
  // A second call queued behind a mount leaves the front as it was, so nothing is emitted; when
  // the mount ends, the second moves up and the signal goes out.
  if (before != after)
    emit changed(QString::fromStdString(name));
}

uint64_t DriveActivity::beginCall(const std::string& name, Operation operation) {
  const uint64_t number = nextCall_++;
  update(name, [&](State& s) { s.calls.push_back(Call{number, operation}); });
  return number;
}

void DriveActivity::endCall(const std::string& name, uint64_t call) {
  if (!states_.count(name))
    return;
  update(name, [call](State& s) { std::erase_if(s.calls, [call](const Call& c) { return c.number == call; }); });
}

void DriveActivity::markWaiting(const std::string& name, uint64_t call) {
  if (!states_.count(name))
    return;
  update(name, [call](State& s) {
    for (Call& c : s.calls)
      if (c.number == call)
        c.waiting = true;
  });
}

void DriveActivity::beginTool(const std::string& name, Operation operation) {
  // Replaces an earlier tool, while calls under way stay and are shown first.
  update(name, [operation](State& s) { s.tool = operation; });
}

void DriveActivity::endTool(const std::string& name) {
  if (!states_.count(name))
    return;
  update(name, [](State& s) { s.tool.reset(); });
}

bool DriveActivity::isBusy(const std::string& name) const {
  return states_.count(name) != 0;
}

bool DriveActivity::isToolRunning(const std::string& name) const {
  auto it = states_.find(name);
  return it != states_.end() && it->second.tool.has_value();
}

std::optional<DriveActivity::Doing> DriveActivity::doing(const std::string& name) const {
  auto it = states_.find(name);
  return it == states_.end() ? std::nullopt : doingOf(it->second);
}
