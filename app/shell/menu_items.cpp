#include "menu_items.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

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

QAction* quit(QMenu* menu, const QString& label) {
  auto* action = menu->addAction(label);
  action->setMenuRole(QAction::QuitRole);
  action->setShortcut(QKeySequence::Quit);
  // QApplication::quit() was seen to stay in the loop after a window grab; exit(0) leaves it.
  QObject::connect(action, &QAction::triggered, [] { QCoreApplication::exit(0); });
  return action;
}

}  // namespace shell::menu_items
