/*
 * Drives a real shell and its pages from a test. Page scripts answer asynchronously, so eval runs
 * the event loop through wait_until until the answer is in, and invoke, wait_for_demo and
 * demo_events are built on eval. Harness joins the shell to hand-fed audio and a transcription
 * gate, and a capture still running is stopped before the shell goes. Consent has to be granted
 * after a Harness is constructed, because construction deletes the stored file.
 */
#include "shell_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <QTest>
#include <QWebEnginePage>

#include "shell/shell_config.h"
#include "support/scripted_capture.h"

namespace shell_test {
namespace {
constexpr const char* kScript = BREVORA_SOURCE_DIR "/tests/support/notification_service.sh";
}  // namespace

WebServer::WebServer(Content content)
    : process_([&] {
        std::vector<std::string> argv = {"python3", BREVORA_SOURCE_DIR "/web/serve.py"};
        if (content == Content::TestPages) argv.insert(argv.end(), {"--root", BREVORA_SOURCE_DIR "/tests/shell/pages"});
        return argv;
      }()) {
  // The first line the script prints is its port, so reading it here also holds the constructor
  // until there is one to put in the origin.
  origin_ = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromStdString(process_.read_line()));
}

// The condition may itself wait, as invoke's does through eval. A call can then overrun timeout_ms
// by the length of that inner wait.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  if (QTest::qWaitFor(done, timeout_ms)) return true;
  std::printf("wait_until: gave up after %d ms\n", timeout_ms);
  return false;
}

QVariant eval(QWebEnginePage* page, const QString& script) {
  // Shared: the answer may come after a time-out.
  auto result = std::make_shared<std::optional<QVariant>>();
  page->runJavaScript(script, [result](const QVariant& value) { *result = value; });
  if (!wait_until([&] { return result->has_value(); }, 10000))
    std::printf("eval: no answer from %s to: %s\n", qPrintable(page->url().toString()), qPrintable(script.left(80)));
  // A time-out and a script without a value both come back as an invalid QVariant; only the
  // printed line tells them apart.
  return result->value_or(QVariant());
}

nlohmann::json invoke(QWebEnginePage* page, const std::string& command, const nlohmann::json& args) {
  // Shared by all pages, so two calls on one page cannot land in the same __calls slot.
  static int next_id = 0;
  const int id = ++next_id;
  // The script's value would be the promise and not its outcome, so the outcome is parked as a
  // string under the call's id and polled below. An undefined answer becomes null because
  // JSON.stringify would drop the key, leaving {} instead of {"ok":null}. Command and arguments go
  // in through one two-argument arg(), so a "%3" inside the command's text is not taken for a
  // placeholder.
  eval(page, QStringLiteral("window.__calls = window.__calls || {}; window.__calls[%1] = null;"
                            "window.brevora.invoke(%2, %3).then("
                            "  (v) => { window.__calls[%1] = JSON.stringify({ ok: v === undefined ? null : v }); },"
                            "  (e) => { window.__calls[%1] = JSON.stringify({ error: String(e) }); }); true")
                 .arg(id)
                 .arg(QString::fromStdString(nlohmann::json(command).dump()), QString::fromStdString(args.dump())));
  QString answer;
  wait_until([&] {
    answer = eval(page, QStringLiteral("window.__calls && window.__calls[%1]").arg(id)).toString();
    // The pending null reads as an empty string, while a settled call holds at least an object's
    // text.
    return !answer.isEmpty();
  });
  return answer.isEmpty() ? nlohmann::json{{"error", "no answer"}} : nlohmann::json::parse(answer.toStdString());
}

bool wait_for_demo(QWebEnginePage* page) {
  return wait_until([&] {
    return eval(page, QStringLiteral("!!(window.demo && (window.demo.listening || window.demo.refused))")).toBool();
  });
}

nlohmann::json demo_events(QWebEnginePage* page, const std::string& name) {
  const auto text = eval(page, QStringLiteral("JSON.stringify((window.demo ? demo.events : []).filter((e) => e.event === %1)"
                                              ".map((e) => e.payload))")
                                   .arg(QString::fromStdString(nlohmann::json(name).dump())))
                        .toString();
  return text.isEmpty() ? nlohmann::json::array() : nlohmann::json::parse(text.toStdString());
}

Harness::Harness(const QString& origin, shell::ShellOptions options) : sources(std::make_shared<fixtures::ManualSources>()) {
  options.origin = origin;
  // Read through this when a capture starts, so a gate or hook set after construction still takes
  // effect.
  options.capture_params = [this] {
    if (before_pipeline) before_pipeline();
    return fixtures::scripted_capture_params(sources, transcriber_gate);
  };
  // Before the shell: it may start finishing a cut-off meeting at once, reading the models.
  fixtures::install_test_models(shell::app_data_dir());
  shell = std::make_unique<shell::Shell>(std::move(options));
  std::filesystem::remove(shell->app_data_dir() / "capture-permissions.json");
}

Harness::~Harness() {
  // A capture still running would outlive the shell's windows.
  if (auto record = shell->capture_manager()->lock(); record && (*record)->capture) {
    auto capture = std::move(*(*record)->capture);
    (*record)->capture.reset();
    // The record is released before stop(), so work that needs it while the capture ends is not
    // blocked by this thread. The reset above is needed because a moved-from optional still counts
    // as holding a value.
    record.reset();
    std::move(capture).stop();
  }
}

bool Harness::start() {
  auto created = shell->create_main_window();
  if (!created) return false;
  (*created)->show();
  return shell->setup() && wait_for_demo((*created)->page());
}

void Harness::grant_permissions() {
  std::ofstream(shell->app_data_dir() / "capture-permissions.json")
      << R"({"microphoneGranted":true,"systemAudioGranted":true})";
}

shell::BrowserWindow* Harness::main() { return shell->window(shell::kMainLabel); }

void MainPageTest::SetUp() {
  ASSERT_TRUE(harness.shell->create_main_window());
  page = harness.main()->page();
  ASSERT_TRUE(wait_for_demo(page));
}

NotificationService::NotificationService()
    : dir_(std::filesystem::temp_directory_path() / ("brevora-notifications-" + std::to_string(::getpid()))),
      saved_bus_(std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "") {
  int status = -1;
  address_ = fixtures::run_command_output(kScript + std::string(" start ") + dir_.string(), status);
  while (!address_.empty() && address_.back() == '\n') address_.pop_back();
  // Both are needed: a zero exit status without an address leaves no bus to connect to.
  up_ = status == 0 && !address_.empty();
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

NotificationService::~NotificationService() {
  fixtures::run_command(kScript + std::string(" stop ") + dir_.string());
  setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_.c_str(), 1);
}

int NotificationService::shown(const std::string& text) const {
  std::ifstream in(dir_ / "notify.log");
  std::stringstream log;
  log << in.rdbuf();
  const auto all = log.str();
  int count = 0;
  // The quotes make this match a whole quoted string: for Hi, a log with "Hi", "Hi there" and "Hi"
  // counts 2. A missing log counts 0.
  for (auto at = all.find("\"" + text + "\""); at != std::string::npos; at = all.find("\"" + text + "\"", at + 1)) ++count;
  return count;
}

bool NotificationService::click() const {
  return fixtures::run_command("DBUS_SESSION_BUS_ADDRESS='" + address_ + "' dunstctl action 0") == 0;
}

}  // namespace shell_test
