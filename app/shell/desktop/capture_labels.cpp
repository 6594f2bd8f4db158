/*
 * Maps each capture status to the German texts and the enabled state shown in menus, and writes
 * them into a pair of menu items. show_capture_status picks the status text itself but takes the
 * toggle's label and state from the caller, because the application menu and the tray differ
 * there.
 */
#include "shell/desktop/capture_labels.h"

#include <QAction>

namespace shell {

using meeting_capture::CaptureStatus;

QString capture_status_label(CaptureStatus status) {
  switch (status) {
    case CaptureStatus::Idle: return QStringLiteral("Status: Leerlauf");
    case CaptureStatus::Starting: return QStringLiteral("Status: Aufnahme startet");
    case CaptureStatus::Recording: return QStringLiteral("Status: Aufnahme läuft");
    case CaptureStatus::Finalizing: return QStringLiteral("Status: Mitschrift wird abgeschlossen");
    case CaptureStatus::Error: return QStringLiteral("Status: Fehler");
  }
  // Reached only by a value outside the enum; it gives a null string.
  return {};
}

QString capture_toggle_label(CaptureStatus status) {
  switch (status) {
    case CaptureStatus::Starting: return QStringLiteral("Aufnahme startet...");
    case CaptureStatus::Recording: return QStringLiteral("Aufnahme stoppen");
    case CaptureStatus::Finalizing: return QStringLiteral("Mitschrift wird abgeschlossen...");
    // After an error a new recording can be started just as from Idle.
    case CaptureStatus::Idle:
    case CaptureStatus::Error: return QStringLiteral("Aufnahme starten");
  }
  return {};
}

bool capture_toggle_enabled(CaptureStatus status) {
  return status != CaptureStatus::Starting && status != CaptureStatus::Finalizing;
}

void show_capture_status(const StatusItems& items, CaptureStatus status, const QString& toggle_label,
                         bool toggle_enabled) {
  // Each item is checked by itself, so if one is gone the other is still updated.
  if (auto* line = items.status.data()) line->setText(capture_status_label(status));
  if (auto* toggle = items.toggle.data()) {
    toggle->setText(toggle_label);
    toggle->setEnabled(toggle_enabled);
  }
}

}  // namespace shell
