// The desktop shell: the web profile, the windows by label, the command bridge, the shared
// state and the event broadcast. Lives on the UI thread.
//
// This is what every part of the shell is given, so it names the parts without including them:
// shell.cpp holds the state they share (the windows, the events into their pages, the links),
// shell_wiring.cpp builds the parts and wires them. The parts' folders, each including only those
// before it: windows/ (a browser window and the native objects its page made), life/ (quit, its
// signals, the single instance, the command line), desktop/ (tray, menu, notifications, meeting
// prompts, the sleep inhibitor, the Scratchpad, the profile's browsing data), commands/ (the
// bridge and the page's command groups); beside this header the rules of which page may call
// what (command_permissions.h) and the application's identity (shell_config.h).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include "capture/capture_manager.h"
#include "meeting_capture/permissions.h"
#include "meeting_capture/pipeline.h"

class QAction;
class QMenu;
class QWebEngineProfile;

namespace shell {

class Bridge;
class BrowserWindow;
struct Capability;
class DesktopNotifications;
enum class LaunchRequest;
class MeetingPrompts;
class QtAppHandle;
class QuitSequence;
class SleepInhibitor;
struct WindowSettings;

struct ShellOptions {
  QString origin;          // the web application origin; empty: web_origin()
  QString profile_name = "brevora";
  // Where the pipeline gets audio and providers; empty: the audio server and Whisper.
  std::function<meeting_capture::CaptureParams()> capture_params;
  // The microphone authorization; null: the system's.
  std::shared_ptr<meeting_capture::MicrophoneAuthorization> microphone;
  // How long a quit waits for a capture's last transcripts.
  std::chrono::milliseconds quit_limit = app::kFinishingLimit;
  // How the capture journal's lines reach the disk; empty: fdatasync.
  app::CaptureJournal::Flush journal_flush;
};

// Two live menu items that follow the capture's status.
struct StatusItems {
  QPointer<QAction> status;
  QPointer<QAction> toggle;
};

class Shell final : public QObject {
  Q_OBJECT

 public:
  explicit Shell(ShellOptions options);
  ~Shell() override;

  const QString& origin() const { return origin_; }
  const Capability& capability() const { return *capability_; }
  QWebEngineProfile* profile() const { return profile_; }
  std::shared_ptr<QtAppHandle> handle() const { return handle_; }
  std::shared_ptr<app::CaptureManager> capture_manager() const { return manager_; }
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  QThreadPool& runtime() { return runtime_; }

  // Windows: created once per label, never destroyed while the shell runs.
  std::expected<BrowserWindow*, std::string> create_window(const WindowSettings& settings);
  BrowserWindow* window(const QString& label) const;
  BrowserWindow* window_by_token(const QString& token) const;
  std::vector<BrowserWindow*> windows() const;
  std::expected<BrowserWindow*, std::string> create_main_window();

  // Events into every allowed page, or into one window's page.
  void broadcast(const std::string& event, const nlohmann::ordered_json& payload);
  // False when the page is not on an allowed origin and gets nothing.
  bool emit_to(BrowserWindow& window, const std::string& event, const nlohmann::ordered_json& payload);

  // The application menu and the tray, once the main window exists.
  std::expected<void, std::string> setup();
  std::optional<StatusItems> menu_items;  // registered by setup
  std::optional<StatusItems> tray_items;  // registered by the tray's setup
  std::vector<std::unique_ptr<QMenu>> app_menus;  // shared by every window's menu bar
  // Desktop notifications, once set up.
  DesktopNotifications* notifications() const { return notifications_.get(); }

  // A relaunch of the application: its links, then its request, or the re-activation without one.
  void handle_launch(const QStringList& arguments);
  // A request from the command line: as the tray's or the menu's item does it.
  void perform(LaunchRequest request);
  // Opens the Scratchpad, or brings it back and reloads it.
  std::expected<void, std::string> open_scratchpad();
  // Starts or stops the capture by its current status, for the tray, the menu, a notification and
  // the command line; a start runs on the runtime, and one that is refused is a notification.
  void toggle_capture();
  // Keeps the "brevora:" links among `arguments` for the page and forwards them to it.
  void receive_links(const QStringList& arguments);
  // Brings back and reloads "main" when no window is visible.
  void reactivate();
  const QStringList& deep_links() const { return deep_links_; }

  // Quit from a menu, the tray or a signal; the application leaves when it is `ready`.
  QuitSequence& quit() { return *quit_; }
  // The capture's status changed: the machine is kept awake while it records, and a quit waiting
  // for the capture looks again.
  void capture_status_changed();
  // The tray's and the application menu's note-taker items follow the snapshot's status.
  void refresh_tray(const app::CaptureStateDto& state);
  void refresh_menu(const app::CaptureStateDto& state);

  // Listener ids for the event and application listener commands.
  int add_listener();
  bool remove_listener(int id);

  // Ends everything of the web engine (pages, then the profile, which writes its data out) and
  // stops delivering events; captures and tasks are left alone.
  void shutdown_web();

 private:
  void tell_refused_start(const std::string& message);

  QString origin_;
  std::unique_ptr<const Capability> capability_;
  ShellOptions options_;
  std::filesystem::path app_data_dir_;
  std::shared_ptr<app::CaptureManager> manager_;
  std::shared_ptr<QtAppHandle> handle_;
  QWebEngineProfile* profile_;
  std::unique_ptr<Bridge> bridge_;
  std::map<QString, std::unique_ptr<BrowserWindow>> windows_;
  QStringList deep_links_;
  int last_listener_ = 0;
  std::set<int> listeners_;
  std::unique_ptr<QuitSequence> quit_;
  std::unique_ptr<DesktopNotifications> notifications_;  // made by setup, after the tray
  std::unique_ptr<SleepInhibitor> sleep_inhibitor_;      // made by setup
  std::unique_ptr<MeetingPrompts> meeting_prompts_;      // made by setup, with the tray
  // Last: drained first, while everything its tasks reach still exists.
  QThreadPool runtime_;
};

}  // namespace shell
