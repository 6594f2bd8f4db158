// The window on a Wayland compositor's screen, as Weston itself draws it (the Wayland lane; on X it
// has nothing to show).
#include <cstdlib>
#include <filesystem>

#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "shell_env.h"
#include "support/process.h"

namespace {

TEST(WaylandTest, TheMainWindowOnTheCompositorsScreen) {
  if (qEnvironmentVariable("QT_QPA_PLATFORM") != "wayland") GTEST_SKIP() << "not the Wayland lane";
  ASSERT_EQ(QGuiApplication::platformName(), "wayland") << "a native Wayland client, not XWayland";
  shell_test::WebServer server;
  shell_test::Harness harness(server.origin());
  ASSERT_TRUE(harness.start());
  QTemporaryDir pictures;
  ASSERT_EQ(fixtures::run_command("cd '" + pictures.path().toStdString() + "' && timeout 30 weston-screenshooter"), 0);
  const auto taken = std::filesystem::directory_iterator(pictures.path().toStdString());
  ASSERT_NE(taken, std::filesystem::directory_iterator()) << "no picture";
  const auto target = std::getenv("BREVORA_WAYLAND_SCREENSHOT");
  ASSERT_NE(target, nullptr);
  std::filesystem::copy_file(taken->path(), target, std::filesystem::copy_options::overwrite_existing);
  EXPECT_GT(std::filesystem::file_size(target), 10000u);
}

}  // namespace
