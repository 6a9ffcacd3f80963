#include "SingleInstance.h"

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

namespace {
constexpr const char kReopen[] = "reopen\n";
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

bool SingleInstance::askRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(500))
    return false;
  socket.write(kReopen);
  socket.waitForBytesWritten(500);
  socket.disconnectFromServer();
  return true;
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
        if (peer->readAll().startsWith("reopen") && reopen_)
          reopen_();
        peer->disconnectFromServer();
      });
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    }
  });
  return true;
}
