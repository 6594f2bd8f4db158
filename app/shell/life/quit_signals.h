// SIGTERM, SIGINT and SIGHUP (a log-out, a terminal closed, kill) become a quit request on the UI
// thread, so a running capture is finished as a quit from the menu would.
#pragma once

#include <csignal>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace shell {

class QuitSequence;

class QuitSignals final : public QObject {
 public:
  // Each signal is a request to `quit`, on the thread that made this object: Ctrl-C is the user's,
  // SIGTERM and SIGHUP the session's (a log-out sends both).
  explicit QuitSignals(QuitSequence& quit);
  // Puts the earlier handlers back.
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previous_[3] = {};
};

}  // namespace shell
