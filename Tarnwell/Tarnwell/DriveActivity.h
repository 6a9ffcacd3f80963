#pragma once
// Which drives are busy: a call to the helper under way for them, or a check or an erase running
// on them. Their buttons and menu items are disabled (with the ring) meanwhile, and no mount is
// asked for a drive while a check or an erase runs there. A call that has gone unanswered for a
// while is marked as waiting: the drive's pane says that it waits for the drive. GUI thread only.
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

class DriveActivity : public QObject {
  Q_OBJECT

 public:
  enum class Operation { Open, Mount, Unmount, Check, Erase };
  // What a drive is doing: the oldest call under way (the one the helper works on; the others
  // wait behind it), else the check or erase running there.
  struct Doing {
    Operation operation;
    bool waiting = false;  // the call has gone unanswered for a while
    bool operator==(const Doing&) const = default;
  };

  using QObject::QObject;

  // A call for the drive begins; the number names it for the two below.
  uint64_t beginCall(const std::string& name, Operation operation);
  void endCall(const std::string& name, uint64_t call);
  // The call has gone unanswered for a while; nothing when it has ended.
  void markWaiting(const std::string& name, uint64_t call);
  void beginTool(const std::string& name, Operation operation);
  void endTool(const std::string& name);

  bool isBusy(const std::string& name) const;
  bool isToolRunning(const std::string& name) const;
  std::optional<Doing> doing(const std::string& name) const;

 signals:
  // The drive became busy or free, or what it does changed.
  void changed(const QString& name);

 private:
  struct Call {
    uint64_t number;
    Operation operation;
    bool waiting = false;
  };
  struct State {
    std::deque<Call> calls;
    std::optional<Operation> tool;
  };
  void update(const std::string& name, const std::function<void(State&)>& change);
  static std::optional<Doing> doingOf(const State& state);

  std::map<std::string, State> states_;
  uint64_t nextCall_ = 1;
};
