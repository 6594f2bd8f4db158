// The application menu: the standard menus, then "Notetaker" and "Troubleshoot".
#pragma once

#include <expected>
#include <string>

#include <QString>

#include "capture/capture_manager.h"

namespace shell {

class Shell;
class BrowserWindow;

// Builds the menus, gives every window its menu bar and registers the two note-taker items.
std::expected<void, std::string> build_app_menu(Shell& shell);
// The menu bar of one window, from the menus built (windows made later get theirs here too).
void install_menu_bar(Shell& shell, BrowserWindow& window);

// Brings the status and toggle items to the snapshot's status; UI thread.
void update_notetaker_menu(Shell& shell, const app::CaptureStateDto& state);
QString menu_toggle_label(meeting_capture::CaptureStatus status);
bool menu_toggle_enabled(meeting_capture::CaptureStatus status);

// The application menu's events by item id.
void handle_app_menu_event(Shell& shell, const QString& id);

// "Audio behalten" as it is checked now, stored beside the consent.
void store_keep_audio_choice(Shell& shell);
// origin + "/?_reload=" + epoch milliseconds, into the main window.
void force_reload(Shell& shell);
// Every kind of the profile's browsing data cleared, then origin + "/login" in the main window.
void log_out(Shell& shell);

}  // namespace shell
