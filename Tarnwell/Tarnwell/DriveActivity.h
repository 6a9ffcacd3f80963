#pragma once
// Which drives are busy: a call to the helper under way for them, or a check or an erase running
// on them. Their buttons and menu items are disabled (with the ring) meanwhile, and no mount is
// asked for a drive while a check or an erase runs there. GUI thread only.
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <string>

class DriveActivity : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  void beginCall(const std::string& name);
  void endCall(const std::string& name);
  void beginTool(const std::string& name);
  void endTool(const std::string& name);

  bool isBusy(const std::string& name) const;
  bool isToolRunning(const std::string& name) const;

 signals:
  void changed(const QString& name);

 private:
  struct State {
    int calls = 0;
    bool tool = false;
  };
  void update(const std::string& name, const std::function<void(State&)>& change);

  std::map<std::string, State> states_;
};
