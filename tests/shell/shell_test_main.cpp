// Window tests run in one QApplication per process, with the user's directories in a fresh
// temporary home so that profiles, data and the instance lock start empty.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QApplication>
#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/run.h"

int main(int argc, char** argv) {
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
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 0);

  shell::register_bridge_scheme();
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  shell::apply_application_identity();
  const int result = RUN_ALL_TESTS();
  std::filesystem::remove_all(home);
  return result;
}
