/*
 * Carries signals into the event loop through a pipe: the handler writes the signal's number as
 * one byte, and the notifier on the read end turns each byte into a request. The handler finds the
 * write end in a file-wide variable, so one object at a time can be served.
 */
#include "shell/life/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "shell/life/quit.h"

namespace shell {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Written by the handler, which may do nothing but async-signal-safe calls.
volatile std::sig_atomic_t signal_pipe = -1;

void on_quit_signal(int number) {
  // write() may change errno under the code that was interrupted.
  const int saved = errno;
  const char byte = static_cast<char>(number);
  if (signal_pipe >= 0 && ::write(signal_pipe, &byte, 1) < 0) {}
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QuitSequence& quit) {
  // Non-blocking, so the read loop ends once the pipe is empty and a full pipe cannot stall the
  // handler.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signal_pipe = pipe_[1];
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this, &quit] {
    char bytes[16];
    for (auto n = ::read(pipe_[0], bytes, sizeof bytes); n > 0; n = ::read(pipe_[0], bytes, sizeof bytes))
      for (ssize_t i = 0; i < n; ++i)
        quit.request(bytes[i] == SIGINT ? QuitSequence::Origin::User : QuitSequence::Origin::Session);
  });
  struct sigaction action = {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

QuitSignals::~QuitSignals() {
  if (pipe_[0] < 0) return;
  // Handlers go back before the pipe closes, so no later signal writes to a closed descriptor.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  signal_pipe = -1;
  notifier_.reset();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace shell
