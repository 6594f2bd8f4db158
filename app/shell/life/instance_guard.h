// One running instance per user: the first launch holds a lock file and listens on a local
// socket in the runtime directory; later launches hand their arguments over and end.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>

namespace shell {

class InstanceGuard final : public QObject {
  Q_OBJECT

 public:
  explicit InstanceGuard(const QString& runtime_dir);

  // True when this process is the running instance; false when the arguments went to the
  // running one; the error when neither worked.
  std::expected<bool, std::string> acquire(const QStringList& arguments);

  // The runtime directory of the application: $XDG_RUNTIME_DIR/com.brevora.desktop.
  static QString default_runtime_dir();

 Q_SIGNALS:
  void launched(const QStringList& arguments);

 private:
  std::expected<void, std::string> hand_over(const QStringList& arguments);
  void serve_connection();

  QString dir_;
  QLockFile lock_;
  QLocalServer server_;
};

}  // namespace shell
