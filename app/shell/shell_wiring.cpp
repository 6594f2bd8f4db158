// The shell built from its parts and wired: the parts made and released in their order, and what
// runs across them (a launch's request, the capture toggle, the capture's status in the tray, the
// menu, the inhibitor and a waiting quit).
#include "shell/shell.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <QMenu>
#include <QRandomGenerator>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "capture/capture_control.h"
#include "shell/commands/bridge.h"
#include "shell/command_permissions.h"
#include "shell/desktop/app_menu.h"
#include "shell/desktop/desktop_notifications.h"
#include "shell/desktop/meeting_prompts.h"
#include "shell/desktop/sleep_inhibitor.h"
#include "shell/desktop/tray.h"
#include "shell/life/command_line.h"
#include "shell/life/quit.h"
#include "shell/qt_app_handle.h"
#include "shell/shell_config.h"
#include "shell/windows/browser_window.h"
#include "shell/desktop/scratchpad.h"

namespace shell {
namespace {

// Async commands may block for minutes (a model download); keep room for the quick ones.
constexpr int kRuntimeThreads = 16;

QString random_token() {
  quint64 words[2];
  QRandomGenerator::system()->fillRange(words);
  return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

}  // namespace


Shell::Shell(ShellOptions options)
    : origin_(options.origin.isEmpty() ? web_origin() : options.origin),
      capability_(std::make_unique<const Capability>(default_capability(origin_))),
      options_(std::move(options)),
      app_data_dir_(shell::app_data_dir()),
      manager_(std::make_shared<app::CaptureManager>(app_data_dir_ / app::kJournalFileName, options_.journal_flush)),
      profile_(new QWebEngineProfile(options_.profile_name, this)),
      bridge_(std::make_unique<Bridge>(*this)),
      quit_(std::make_unique<QuitSequence>(*this, options_.quit_limit)) {
  auto microphone = options_.microphone ? options_.microphone : meeting_capture::system_microphone_authorization();
  handle_ = std::make_shared<QtAppHandle>(*this, manager_, std::move(microphone), options_.capture_params, app_data_dir_);
  profile_->installUrlSchemeHandler(kBridgeScheme, bridge_.get());
  runtime_.setMaxThreadCount(kRuntimeThreads);
  app::restore_from_journal(*manager_);
  // Nothing waits for it: every segment it finds is journaled as it comes, and what a quit cuts
  // off is found again at the next start.
  std::thread([handle = handle_, manager = manager_] { app::finish_cut_off_capture(*handle, *manager); }).detach();
}

Shell::~Shell() {
  shutdown_web();
  runtime_.waitForDone();
}

void Shell::shutdown_web() {
  meeting_prompts_.reset();
  notifications_.reset();
  sleep_inhibitor_.reset();  // released before the process ends
  handle_->detach();
  windows_.clear();
  app_menus.clear();
  delete profile_;
  profile_ = nullptr;
}

std::expected<BrowserWindow*, std::string> Shell::create_window(const WindowSettings& settings) {
  if (windows_.contains(settings.label))
    return std::unexpected("a window with label `" + settings.label.toStdString() + "` already exists");
  auto window = std::make_unique<BrowserWindow>(settings, profile_, random_token());
  QWebEngineScript bridge;
  bridge.setName(QStringLiteral("brevora-bridge"));
  bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridge.setWorldId(QWebEngineScript::MainWorld);
  bridge.setRunsOnSubFrames(true);
  bridge.setSourceCode(bridge_script(window->token()));
  window->page()->scripts().insert(bridge);
  if (!app_menus.empty()) install_menu_bar(*this, *window);
  window->view()->load(settings.address);
  auto* created = window.get();
  windows_.emplace(settings.label, std::move(window));
  return created;
}

std::expected<BrowserWindow*, std::string> Shell::create_main_window() {
  return create_window({.label = kMainLabel,
                        .title = kProductName,
                        .inner_size = {1280, 800},
                        .min_inner_size = {900, 600},
                        .address = QUrl(origin_ + "/")});
}

std::expected<void, std::string> Shell::setup() {
  if (auto menu = build_app_menu(*this); !menu) return menu;
  if (auto tray = tray::setup(*this); !tray) return tray;
  notifications_ = std::make_unique<DesktopNotifications>(*this);
  sleep_inhibitor_ = std::make_unique<SleepInhibitor>();
  meeting_prompts_ = MeetingPrompts::start(*this);
  return {};
}

void Shell::handle_launch(const QStringList& arguments) {
  receive_links(arguments);
  std::vector<std::string> words;
  for (const auto& argument : arguments) words.push_back(argument.toStdString());
  // The launching process has checked the line; what it could not parse asks for nothing.
  const auto request = parse_command_line(words).request;
  if (request == LaunchRequest::None) return reactivate();
  perform(request);
}

void Shell::refresh_tray(const app::CaptureStateDto& state) { tray::update(*this, state); }

void Shell::refresh_menu(const app::CaptureStateDto& state) { update_notetaker_menu(*this, state); }

void Shell::capture_status_changed() {
  if (sleep_inhibitor_)
    if (const auto status = app::get_capture_status(*manager_)) sleep_inhibitor_->follow(*status);
  quit_->capture_status_changed();
}

void Shell::perform(LaunchRequest request) {
  switch (request) {
    case LaunchRequest::None: return;
    case LaunchRequest::ToggleCapture: return toggle_capture();
    case LaunchRequest::ShowScratchpad:
      if (const auto opened = open_scratchpad(); !opened)
        std::fprintf(stderr, "[shell] the Scratchpad did not open: %s\n", opened.error().c_str());
      return;
    case LaunchRequest::Quit: return quit().request(QuitSequence::Origin::User);
  }
}

std::expected<void, std::string> Shell::open_scratchpad() { return scratchpad::open(*this); }

void Shell::toggle_capture() {
  const auto status = app::get_capture_status(*manager_);
  if (!status) {
    qWarning("%s", status.error().c_str());
    return;
  }
  switch (*status) {
    case meeting_capture::CaptureStatus::Starting:
    case meeting_capture::CaptureStatus::Finalizing: return;
    case meeting_capture::CaptureStatus::Recording: (void)app::stop_capture(*handle_, *manager_); return;
    case meeting_capture::CaptureStatus::Idle:
    case meeting_capture::CaptureStatus::Error:
      runtime_.start([handle = handle_, manager = manager_] {
        if (const auto started = app::start_capture(*handle, *manager, std::nullopt); !started)
          handle->post([message = started.error()](Shell& shell) { shell.tell_refused_start(message); });
      });
      return;
  }
}

// A start the user asked for and did not get (no consent, no model): the page may not be open to
// say why.
void Shell::tell_refused_start(const std::string& message) {
  std::fprintf(stderr, "[capture] not started: %s\n", message.c_str());
  if (notifications_)
    notifications_->show(QStringLiteral("Mitschrift nicht gestartet"), QString::fromStdString(message),
                         QStringLiteral("Scratchpad öffnen"), [this] { (void)open_scratchpad(); });
}

}  // namespace shell
