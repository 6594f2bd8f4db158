#include "shell/desktop/menu_items.h"

#include <QAction>
#include <QMenu>

#include "shell/life/quit.h"

namespace shell::menu_items {

QAction* normal(QMenu* menu, const char* id, const QString& label, bool enabled, const QKeySequence& shortcut) {
  auto* action = menu->addAction(label);
  action->setObjectName(id);
  action->setEnabled(enabled);
  if (!shortcut.isEmpty()) {
    action->setShortcut(shortcut);
    // Active in every window of the application, not only the one holding the menu bar.
    action->setShortcutContext(Qt::ApplicationShortcut);
  }
  return action;
}

QAction* quit(QMenu* menu, const QString& label, QuitSequence& sequence) {
  auto* action = menu->addAction(label);
  action->setMenuRole(QAction::QuitRole);
  action->setShortcut(QKeySequence::Quit);
  QObject::connect(action, &QAction::triggered, &sequence, [&sequence] { sequence.request(); });
  return action;
}

}  // namespace shell::menu_items
