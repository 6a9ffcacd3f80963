#pragma once
// One running application per user: a second start asks the running one, over a per-user local
// socket, to show its drive window, and ends. The running one answers once it has done so.
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `<TARNWELL_RUNTIME_DIR>/<uid>/tarnwell_app` when that variable is set, else
  // `$XDG_RUNTIME_DIR/tarnwell_app`, else `/tmp/tarnwell_app_<uid>`.
  static QString defaultPath();

  explicit SingleInstance(QString path, QObject* parent = nullptr);

  enum class Answer {
    NoneRunning,  // nobody serves the socket: this start is the one
    Shown,        // the running one has shown its window
    NoAnswer,     // one holds the socket but did not answer within the wait (it hangs)
  };
  // Asks a running instance to show itself and waits up to `wait` for its answer.
  Answer askRunningInstance(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Serves the socket; `reopen` runs for each later start. False when it cannot be served.
  bool listen(std::function<void()> reopen);

 private:
  QString path_;
  QLocalServer server_;
  std::function<void()> reopen_;
};
