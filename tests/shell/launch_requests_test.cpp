// Requests from the command line, as a launcher's action or a keyboard shortcut runs them where no
// tray is: a second `brevora` hands them to the running instance, which does what the tray does.
// The requests are the desktop entry's actions, run as a desktop runs them: its Exec line.
#include <fstream>
#include <map>
#include <sstream>

#include <QProcess>
#include <QWebEnginePage>
#include <gtest/gtest.h>

#include "shell/desktop/scratchpad.h"
#include "shell/life/instance_guard.h"
#include "shell/life/quit.h"
#include "shell/shell_config.h"
#include "shell_env.h"

namespace {

using shell_test::Harness;
using shell_test::invoke;
using shell_test::NotificationService;
using shell_test::wait_until;
using shell_test::WebServer;

struct DesktopAction {
  std::string name;
  QStringList exec;
};

// The actions of the packaged desktop entry, by their ids.
std::map<std::string, DesktopAction> desktop_actions() {
  std::ifstream in(BREVORA_SOURCE_DIR "/packaging/com.brevora.desktop.desktop");
  std::map<std::string, DesktopAction> actions;
  DesktopAction* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[Desktop Action ")) current = &actions[line.substr(16, line.size() - 17)];
    else if (line.starts_with("[")) current = nullptr;
    else if (current && line.starts_with("Name=")) current->name = line.substr(5);
    else if (current && line.starts_with("Exec=")) current->exec = QString::fromStdString(line.substr(5)).split(' ');
  }
  return actions;
}

TEST(DesktopEntry, NamesItsActionsInGerman) {
  const auto actions = desktop_actions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions.at("toggle-capture").name, "Mitschrift starten/beenden");
  EXPECT_EQ(actions.at("show-scratchpad").name, "Scratchpad öffnen");
  EXPECT_EQ(actions.at("quit").name, "Brevora beenden");
}

class LaunchRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(notifications.up());
    ASSERT_TRUE(harness.start());
    ASSERT_EQ(instance.acquire({}), true);
    QObject::connect(&instance, &shell::InstanceGuard::launched, harness.shell.get(), &shell::Shell::handle_launch);
  }
  // The desktop entry's action as the desktop runs it, its program the one built here; the exit code.
  int launch(const std::string& action) {
    auto exec = desktop_actions().at(action).exec;
    EXPECT_EQ(exec.value(0), "brevora");
    QProcess second;
    second.start(BREVORA_EXECUTABLE, exec.mid(1));
    EXPECT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.readAllStandardError().toStdString(), "");
    return second.exitCode();
  }
  std::string status() { return invoke(harness.main()->page(), "get_capture_state")["ok"]["status"]; }
  bool scratchpad_visible() {
    auto* window = harness.shell->window(shell::kScratchpadLabel);
    return window != nullptr && window->isVisible();
  }

  NotificationService notifications;
  WebServer server;
  Harness harness{server.origin()};
  shell::InstanceGuard instance{shell::InstanceGuard::default_runtime_dir()};
};

TEST_F(LaunchRequests, ToggleStartsAndStopsUnderTheConsentRules) {
  // No consent to record the system audio: the start is refused, and the user learns it from a
  // notification whose action opens the Scratchpad, where it is given.
  ASSERT_EQ(launch("toggle-capture"), 0);
  ASSERT_TRUE(wait_until([&] { return notifications.shown("Mitschrift nicht gestartet") == 1; }));
  EXPECT_EQ(notifications.shown("Bitte zuerst Mikrofon- und Systemaudio-Zugriff im Scratchpad erlauben."), 1);
  EXPECT_EQ(status(), "error");
  ASSERT_TRUE(notifications.click());
  ASSERT_TRUE(wait_until([&] { return scratchpad_visible(); }));

  harness.grant_permissions();
  ASSERT_EQ(launch("toggle-capture"), 0);
  ASSERT_TRUE(wait_until([&] { return status() == "recording"; }));
  ASSERT_EQ(launch("toggle-capture"), 0);
  ASSERT_TRUE(wait_until([&] { return status() == "idle"; }));
  EXPECT_EQ(notifications.shown("Mitschrift nicht gestartet"), 1);
}

TEST_F(LaunchRequests, ScratchpadAndQuit) {
  harness.main()->close();
  ASSERT_EQ(launch("show-scratchpad"), 0);
  ASSERT_TRUE(wait_until([&] { return scratchpad_visible(); }));
  EXPECT_FALSE(harness.main()->isVisible()) << "a request is no re-activation";

  bool ready = false;
  QObject::connect(&harness.shell->quit(), &shell::QuitSequence::ready, [&] { ready = true; });
  ASSERT_EQ(launch("quit"), 0);
  ASSERT_TRUE(wait_until([&] { return ready; }));
}

}  // namespace
