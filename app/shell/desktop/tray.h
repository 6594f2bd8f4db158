// The tray icon with the note-taker's status line and toggle; the status text and the toggle are
// shared with the application menu.
#pragma once

#include <expected>
#include <string>

#include <QString>

#include "capture/capture_manager.h"

namespace shell {

class Shell;

namespace tray {

inline constexpr const char* kTrayId = "main-tray";

// "Status: " and the phrase for the status.
QString status_label(meeting_capture::CaptureStatus status);
// The tray's toggle item for a status: label and whether it can be chosen.
QString toggle_label(meeting_capture::CaptureStatus status);
bool toggle_enabled(meeting_capture::CaptureStatus status);

// Builds the tray menu and icon and registers its two live items.
std::expected<void, std::string> setup(Shell& shell);
// Brings the tray's status and toggle items to the snapshot's status; UI thread.
void update(Shell& shell, const app::CaptureStateDto& state);
// Starts or stops the capture by its current status; a start runs on the shell's runtime, and one
// that is refused is a desktop notification.
void handle_toggle(Shell& shell);
// The tray menu's events by item id.
void handle_menu_event(Shell& shell, const QString& id);

}  // namespace tray
}  // namespace shell
