#include "SingleInstance.h"

#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>

namespace {
constexpr const char kReopen[] = "reopen\n";
constexpr const char kShown[] = "shown\n";
}

QString SingleInstance::defaultPath() {
  const QString uid = QString::number(getuid());
  const QString runtime = qEnvironmentVariable("TARNWELL_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
    QDir folder(runtime + QLatin1Char('/') + uid);
    if (folder.exists() || QDir().mkpath(folder.path()))
      return folder.filePath(QStringLiteral("tarnwell_app"));
  }
  const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg) && QDir(xdg).exists())
    return xdg + QStringLiteral("/tarnwell_app");
  return QStringLiteral("/tmp/tarnwell_app_") + uid;
}

SingleInstance::SingleInstance(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {}

SingleInstance::Answer SingleInstance::askRunningInstance(std::chrono::milliseconds wait) {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(500)) {
    // A connect that the kernel neither takes nor refuses: a listener that no longer accepts.
    return socket.error() == QLocalSocket::SocketTimeoutError ? Answer::NoAnswer : Answer::NoneRunning;
  }
  // A connect and a write succeed while the running one hangs (the kernel queues both): only
  // its answer tells that it has shown its window. Its server may be on this thread (tests), so
  // the wait runs an event loop.
  QByteArray reply;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  connect(&socket, &QLocalSocket::readyRead, &loop, [&] {
    reply += socket.readAll();
    if (reply.contains('\n'))
      loop.quit();
  });
  connect(&socket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
  socket.write(kReopen);
  timer.start(wait);
  if (socket.state() == QLocalSocket::ConnectedState)
    loop.exec();
  reply += socket.readAll();
  socket.abort();
  return reply.startsWith(kShown) ? Answer::Shown : Answer::NoAnswer;
}

bool SingleInstance::listen(std::function<void()> reopen) {
  reopen_ = std::move(reopen);
  // Only this user may connect.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(path_)) {
    // A socket left by an instance that ended without removing it.
    QLocalServer::removeServer(path_);
    if (!server_.listen(path_))
      return false;
  }
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        if (peer->readAll().startsWith("reopen")) {
          if (reopen_)
            reopen_();
          // Said only once the window has been shown: the second start waits for it.
          peer->write(kShown);
        }
        peer->disconnectFromServer();
      });
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    }
  });
  return true;
}
