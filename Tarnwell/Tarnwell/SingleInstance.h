#pragma once
// One running application per user: a second start asks the running one, over a per-user local
// socket, to show its drive window, and ends.
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `<TARNWELL_RUNTIME_DIR>/<uid>/tarnwell_app` when that variable is set, else
  // `$XDG_RUNTIME_DIR/tarnwell_app`, else `/tmp/tarnwell_app_<uid>`.
  static QString defaultPath();

  explicit SingleInstance(QString path, QObject* parent = nullptr);

  // True when another instance answered: it has been asked to show itself.
  bool askRunningInstance();
  // Serves the socket; `reopen` runs for each later start. False when it cannot be served.
  bool listen(std::function<void()> reopen);

 private:
  QString path_;
  QLocalServer server_;
  std::function<void()> reopen_;
};
