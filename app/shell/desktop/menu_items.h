// Menu items as the application menu and the tray make them: an id, a label, an enabled state.
#pragma once

#include <QKeySequence>
#include <QString>

class QAction;
class QMenu;

namespace shell {
class QuitSequence;
}

namespace shell::menu_items {

// A normal item appended to `menu`; its id is the action's object name.
QAction* normal(QMenu* menu, const char* id, const QString& label, bool enabled, const QKeySequence& shortcut = {});
// The standard quit item with the given label, appended to `menu`: asks `sequence` to quit.
QAction* quit(QMenu* menu, const QString& label, QuitSequence& sequence);

}  // namespace shell::menu_items
