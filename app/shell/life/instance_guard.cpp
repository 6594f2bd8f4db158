/*
 * Lets one process per runtime directory be the running instance and passes the arguments of later
 * launches to it. acquire() takes the lock file and then listens on a local socket; if another
 * process has the lock, hand_over() sends that one the arguments. They travel as one line of JSON,
 * which serve_connection() answers before it emits launched(). From acquire(), true means this
 * process is the instance, false that the other one has taken the arguments.
 */
#include "shell/life/instance_guard.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "shell/shell_config.h"

namespace shell {
namespace {

constexpr int kHandOverTimeoutMs = 5000;

QString socket_path(const QString& dir) { return dir + QStringLiteral("/instance.sock"); }

}  // namespace

InstanceGuard::InstanceGuard(const QString& runtime_dir)
    : dir_(runtime_dir), lock_(runtime_dir + QStringLiteral("/instance.lock")) {}

QString InstanceGuard::default_runtime_dir() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + '/' + kIdentifier;
}

std::expected<bool, std::string> InstanceGuard::acquire(const QStringList& arguments) {
  // The permissions are set even on a directory that already exists: only its owner may enter and
  // reach the socket and the lock.
  if (!QDir().mkpath(dir_) ||
      !QFile::setPermissions(dir_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
    return std::unexpected("cannot create the runtime directory " + dir_.toStdString());
  // A lock left by a process that has died is taken over.
  if (!lock_.tryLock(0)) {
    // LockFailedError means that another process holds the lock; other errors mean the file itself
    // could not be used, so there is nobody to hand over to.
    if (lock_.error() != QLockFile::LockFailedError)
      return std::unexpected("cannot create the instance lock in " + dir_.toStdString());
    if (auto handed = hand_over(arguments); !handed) return std::unexpected(handed.error());
    return false;
  }
  // A socket file left by a dead process would make listen() fail. Removing it is right only with
  // the lock held, or it would cut off a running instance.
  QLocalServer::removeServer(socket_path(dir_));
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socket_path(dir_)))
    return std::unexpected("cannot listen on " + socket_path(dir_).toStdString() + ": " + server_.errorString().toStdString());
  connect(&server_, &QLocalServer::newConnection, this, &InstanceGuard::serve_connection);
  return true;
}

std::expected<void, std::string> InstanceGuard::hand_over(const QStringList& arguments) {
  // Compact JSON escapes line breaks inside the strings, so the one at the end marks the end of
  // the message.
  const QByteArray message = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n';
  QElapsedTimer clock;
  clock.start();
  // The running instance may still be starting: it holds the lock before it listens.
  while (clock.elapsed() < kHandOverTimeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socket_path(dir_));
    if (socket.waitForConnected(500)) {
      socket.write(message);
      // Any reply counts as success. The time limit of the loop only governs new attempts, so
      // these waits can run past it.
      if (socket.waitForBytesWritten(kHandOverTimeoutMs) && socket.waitForReadyRead(kHandOverTimeoutMs)) return {};
      return std::unexpected("the running instance did not answer: " + socket.errorString().toStdString());
    }
    QThread::msleep(100);
  }
  return std::unexpected("another instance holds " + lock_.fileName().toStdString() + " but does not listen");
}

void InstanceGuard::serve_connection() {
  while (auto* socket = server_.nextPendingConnection()) {
    // Without this a finished socket would stay until the server, its parent, goes.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // The message may come in pieces; until its line break is there, the next readyRead tries
      // again.
      if (!socket->canReadLine()) return;
      const auto document = QJsonDocument::fromJson(socket->readLine());
      socket->write("ok\n");
      // The pending answer is still written before the socket closes.
      socket->disconnectFromServer();
      QStringList arguments;
      // A line that is not a JSON array gives an empty list, and launched() is emitted all the
      // same.
      for (const auto& value : document.array()) arguments.append(value.toString());
      Q_EMIT launched(arguments);
    });
  }
}

}  // namespace shell
