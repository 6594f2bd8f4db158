// Window tests run in one QApplication per process, with the user's directories in a fresh
// temporary home so that profiles, data and the instance lock start empty.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QApplication>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/run.h"

// Under AddressSanitizer: Qt WebEngine's own code frees some objects through a base of another
// size, and Qt and the libraries below it drop some allocations. Neither is ours to fix; leaks
// in the project's code are still reported.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore\nleak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libQt6XcbQpa\n"
         "leak:libfontconfig\nleak:libdbus\nleak:libglib\nleak:libX11\nleak:libxcb\n";
}

int main(int argc, char** argv) {
  // Unbuffered, so that a test stopped by the time-out still shows how far it got.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  char home_template[] = "/tmp/brevora-shell-test-XXXXXX";
  const std::filesystem::path home = mkdtemp(home_template);
  for (const auto& [variable, sub] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                      {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
    std::filesystem::create_directories(home / sub);
    setenv(variable, (home / sub).c_str(), 1);
  }
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  // No session bus here: without an address, Qt's accessibility bridge has libdbus autolaunch
  // one, forking beside Qt WebEngine's threads, and that child can hang forever.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brevora-test-bus", 1);
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 0);

  shell::register_bridge_scheme();
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  shell::apply_application_identity();
  const int result = RUN_ALL_TESTS();
  // Qt WebEngine's helper may still be writing there as it exits; what stays is in /tmp.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
#if defined(__SANITIZE_ADDRESS__)
  // Check for leaks now, while Qt's plugins are loaded: what they free at exit is not ours.
  __lsan_do_leak_check();
#endif
  return result;
}
