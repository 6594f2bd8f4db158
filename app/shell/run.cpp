#include "shell/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QIcon>

#include "shell/commands/bridge.h"
#include "shell/life/command_line.h"
#include "shell/life/instance_guard.h"
#include "shell/life/quit.h"
#include "shell/life/quit_signals.h"
#include "shell/shell.h"
#include "shell/shell_config.h"
#include "shell/windows/browser_window.h"

namespace shell {
namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "brevora: %s\n", message.c_str());
  return 1;
}

// Leaves without tearing Qt down: its plugins, unloaded at the end, keep allocations of their
// own (a leak checker reports them, from a module already gone), and Qt WebEngine's threads may
// still run.
[[noreturn]] void leave(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

bool is_set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// Qt aborts when its platform has nothing to connect to; a named platform (offscreen, vnc, ...)
// is Qt's to judge.
bool has_display(const CommandLine& line) {
  return line.names_platform || is_set("QT_QPA_PLATFORM") || is_set("DISPLAY") || is_set("WAYLAND_DISPLAY");
}

// The lock file and the socket need no display: a link or a request still reaches a running
// instance. A quit where none runs has nothing to do.
int hand_over_only(int argc, char** argv, const CommandLine& line) {
  QCoreApplication application(argc, argv);
  InstanceGuard instance(InstanceGuard::default_runtime_dir());
  const auto primary = instance.acquire(QCoreApplication::arguments().mid(1));
  if (primary && (!*primary || line.request == CommandLine::Request::Quit)) return 0;
  return fail(primary ? std::string("no display: set DISPLAY or WAYLAND_DISPLAY") : primary.error());
}

}  // namespace

void apply_application_identity() {
  QApplication::setApplicationName(kIdentifier);
  QApplication::setApplicationDisplayName(kProductName);
  QApplication::setApplicationVersion(kVersion);
  QApplication::setDesktopFileName(kIdentifier);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/brevora/icon.png")));
}

int run(int argc, char** argv) {
  const CommandLine line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  switch (line.action) {
    case CommandLine::Action::Help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case CommandLine::Action::Version:
      std::printf("%s %s\n", kProductName, kVersion);
      return 0;
    case CommandLine::Action::Invalid:
      std::fprintf(stderr, "brevora: %s\n%s", line.error.c_str(), usage_text().c_str());
      return 2;
    case CommandLine::Action::Run: break;
  }
  if (!has_display(line) || line.request == CommandLine::Request::Quit) return hand_over_only(argc, argv, line);

  register_bridge_scheme();
  QApplication application(argc, argv);
  apply_application_identity();
  // Closing windows only hides them; the tray keeps the application reachable.
  QApplication::setQuitOnLastWindowClosed(false);

  const QStringList arguments = QApplication::arguments().mid(1);
  InstanceGuard instance(InstanceGuard::default_runtime_dir());
  auto primary = instance.acquire(arguments);
  if (!primary) return fail(primary.error());
  // The running instance has the links and the request.
  if (!*primary) leave(0);

  Shell shell({});
  QObject::connect(&instance, &InstanceGuard::launched, &shell, &Shell::handle_launch);
  shell.receive_links(arguments);
  auto main = shell.create_main_window();
  if (!main) return fail(main.error());
  (*main)->show();
  if (auto set_up = shell.setup(); !set_up) return fail(set_up.error());
  shell.perform(line.request);

  QObject::connect(&shell.quit(), &QuitSequence::ready, [] { QCoreApplication::exit(0); });
  const QuitSignals signals(shell.quit());
  const int code = QApplication::exec();
  // The web engine writes its data out, then the process ends; a capture that was still being
  // finished is in its journal.
  shell.shutdown_web();
  leave(code);
}

}  // namespace shell
