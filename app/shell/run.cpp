#include "run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QIcon>

#include "bridge.h"
#include "instance_guard.h"
#include "shell.h"
#include "shell_config.h"

namespace shell {
namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "brevora: %s\n", message.c_str());
  return 1;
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
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", kProductName, kVersion);
      return 0;
    }

  register_bridge_scheme();
  QApplication application(argc, argv);
  apply_application_identity();
  // Closing windows only hides them; the tray keeps the application reachable.
  QApplication::setQuitOnLastWindowClosed(false);

  const QStringList arguments = QApplication::arguments().mid(1);
  InstanceGuard instance(InstanceGuard::default_runtime_dir());
  auto primary = instance.acquire(arguments);
  if (!primary) return fail(primary.error());
  if (!*primary) return 0;

  Shell shell({});
  QObject::connect(&instance, &InstanceGuard::launched, &shell, &Shell::handle_launch);
  shell.receive_links(arguments);
  auto main = shell.create_main_window();
  if (!main) return fail(main.error());
  (*main)->show();
  if (auto set_up = shell.setup(); !set_up) return fail(set_up.error());

  const int code = QApplication::exec();
  // A running capture is not stopped: the web engine writes its data out, then the process ends.
  shell.shutdown_web();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace shell
