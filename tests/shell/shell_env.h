// Running the real shell in tests: demo web servers on loopback, a shell with scripted capture
// sources, and reading and driving pages.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <QString>
#include <QVariant>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "shell/shell_config.h"
#include "shell/windows/browser_window.h"
#include "support/manual_sources.h"
#include "support/process.h"

class QWebEnginePage;

namespace shell_test {

// web/serve.py on a free loopback port, serving the demo page or the test pages.
class WebServer {
 public:
  enum class Content { Demo, TestPages };
  explicit WebServer(Content content = Content::Demo);
  QString origin() const { return origin_; }

 private:
  fixtures::ChildProcess process_;
  QString origin_;
};

// Processes events until `done` holds or the time is up.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000);

// The value of a script in the page's main world.
QVariant eval(QWebEnginePage* page, const QString& script);
// brevora.invoke in the page: {"ok": answer} or {"error": message}.
nlohmann::json invoke(QWebEnginePage* page, const std::string& command, const nlohmann::json& args = nlohmann::json::object());
// Until the demo page has set up its listeners (or been refused).
bool wait_for_demo(QWebEnginePage* page);
// The events the demo page has received, by name.
nlohmann::json demo_events(QWebEnginePage* page, const std::string& name);

// A shell on `origin` whose captures play hand-fed audio into numbered transcripts.
struct Harness {
  explicit Harness(const QString& origin, shell::ShellOptions options = {});
  ~Harness();
  // Main window shown, menu and tray set up, the demo page listening: the application as run starts it.
  bool start();
  // Stores the system-audio consent, as a granted request would.
  void grant_permissions();
  shell::BrowserWindow* main();

  std::shared_ptr<fixtures::ManualSources> sources;
  std::function<void()> before_pipeline;  // runs as a start builds its pipeline
  std::optional<std::shared_future<void>> transcriber_gate;  // transcriptions wait for it
  std::unique_ptr<shell::Shell> shell;
};

// notification_service.sh's service (dunst on a private session bus); its bus is the session bus
// while it lives. Made before the shell, whose notifications connect when it is set up.
class NotificationService {
 public:
  NotificationService();
  ~NotificationService();
  bool up() const { return up_; }
  // How often `text` was part of a notification the service was asked to show.
  int shown(const std::string& text) const;
  // Clicks the first notification on the screen, as the user takes its action.
  bool click() const;

 private:
  std::filesystem::path dir_;
  std::string saved_bus_;
  std::string address_;
  bool up_ = false;
};

// The main window on the demo page, its listeners set up.
class MainPageTest : public ::testing::Test {
 protected:
  void SetUp() override;

  WebServer server;
  Harness harness{server.origin()};
  QWebEnginePage* page = nullptr;
};

}  // namespace shell_test
