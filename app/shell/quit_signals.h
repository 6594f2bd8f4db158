// SIGTERM, SIGINT and SIGHUP (a log-out, a terminal closed, kill) become a quit request on the UI
// thread, so a running capture is finished as a quit from the menu would.
#pragma once

#include <csignal>
#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace shell {

class QuitSignals final : public QObject {
 public:
  // `on_signal` runs on the thread that made this object, once per signal.
  explicit QuitSignals(std::function<void()> on_signal);
  // Puts the earlier handlers back.
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::function<void()> on_signal_;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previous_[3] = {};
};

}  // namespace shell
