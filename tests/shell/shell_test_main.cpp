// Window tests run in one QApplication per process, with the user's directories in a fresh
// temporary home so that profiles, data and the instance lock start empty.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QApplication>
#include <gtest/gtest.h>

#include "shell/commands/bridge.h"
#include "shell/run.h"

// Under AddressSanitizer: Qt WebEngine's own code frees some objects through a base of another
// size; that is not ours to fix.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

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
  // Qt Quick's own software renderer: on an emulated GL every frame of a page with live meters is
  // drawn on the UI thread, and on a loaded machine the page's answers then wait behind it.
  setenv("QT_QUICK_BACKEND", "software", 0);

  shell::register_bridge_scheme();
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  shell::apply_application_identity();
  const int result = RUN_ALL_TESTS();
  // Qt WebEngine's helper may still be writing there as it exits; what stays is in /tmp.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  // No leak check here: LeakSanitizer's thread stopper crashes on Qt WebEngine's threads now and
  // then. The engine and the capture service are leak-checked by their own test programs.
  std::fflush(nullptr);
  std::_Exit(result);
}
