// Menus the page creates: menus, submenus and their items, changed and popped up by the page;
// a chosen item reaches the page as the event "menu:event" {"id"}.
#include <QApplication>
#include <QCursor>
#include <QPointer>
#include <QWebEngineView>

#include "shell/commands/shell_objects.h"
#include "shell/life/quit.h"
#include "shell/shell.h"
#include "shell/windows/browser_window.h"

namespace shell {
namespace {

using json = nlohmann::ordered_json;

// A missing key, a value of another type and args that are no object all read as the empty text,
// so a caller cannot tell them from an empty string the page did send.
std::string optional_string(const nlohmann::json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
}

// Unlike bool_arg, this never rejects the call: a value that is not a boolean, such as "enabled":
// "no", gives the fallback just as an absent key does.
bool optional_bool(const nlohmann::json& args, const char* key, bool fallback) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() ? args[key].get<bool>() : fallback;
}

// "CmdOrCtrl+Shift+K" and the like; an empty text clears the shortcut.
std::expected<QKeySequence, std::string> accelerator(const std::string& text) {
  // The empty sequence is a valid result, not an error, so an item without an accelerator needs no
  // case of its own.
  if (text.empty()) return QKeySequence();
  QString keys = QString::fromStdString(text);
  // The order matters because the replacement works on plain text: each long alias comes before
  // the shorter ones it contains. With "Command" first, "CommandOrControl+K" would end as
  // "CtrlOrCtrl+K"; this way it becomes "Ctrl+K".
  for (const char* alias : {"CommandOrControl", "CmdOrCtrl", "Command", "Cmd", "Control"}) keys.replace(alias, "Ctrl");
  keys.replace("Option", "Alt").replace("Super", "Meta");
  const QKeySequence sequence = QKeySequence::fromString(keys, QKeySequence::PortableText);
  // Text that Qt cannot read gives either no key at all or an unknown one, and both are refused.
  // The emptiness test has to come first, because sequence[0] needs at least one entry.
  if (sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown) return std::unexpected("invalid accelerator: " + text);
  return sequence;
}

// Text and enabled state live on the item's action, a submenu's included.
std::expected<QAction*, std::string> action_arg(CallContext& call, const nlohmann::json& args) {
  // Items are tried first; a failed lookup is no error yet, since the same rid may name a submenu.
  // A top-level menu is refused below, although it has a menuAction too.
  if (auto item = call.window.resources().get<MenuItemResource>(args)) return (*item)->action.get();
  auto menu = call.window.resources().get<MenuResource>(args);
  if (!menu || !(*menu)->submenu) return std::unexpected(std::string("resource `rid` is not a menu item or a submenu"));
  // This action stands for the submenu inside its parent menu. The QMenu owns it, so the pointer
  // is valid only as long as the menu's resource lives.
  return (*menu)->menu->menuAction();
}

// The window whose page gets an item's events: the one that created it, while it lives.
void deliver_events(CallContext& call, QAction* action, const std::string& id) {
  // The action is sender and context at once, so the connection ends with it. The lambda outlives
  // this call and therefore keeps no reference to the CallContext: the id is copied, the window is
  // a QPointer that turns null when the window is destroyed, and only the Shell is held by
  // reference and must outlive the action.
  QObject::connect(action, &QAction::triggered, action, [&shell = call.shell, window = QPointer(&call.window), id] {
    if (window) shell.emit_to(*window, "menu:event", json{{"id", id}});
  });
}

// Items carry their resource id, so that a menu can name its items to the page.
constexpr const char* kRidProperty = "brevoraRid";

// Hands the action to the window's resource table and returns its rid as the command's result. The
// raw pointer is taken before the move, which leaves the unique_ptr empty, and the property can be
// set only afterwards, because the rid does not exist until the resource is added.
ShellResult register_action(CallContext& call, std::unique_ptr<QAction> action, const std::string& kind) {
  QAction* handle = action.get();
  const auto rid = call.window.resources().add(std::make_unique<MenuItemResource>(std::move(action), kind));
  handle->setProperty(kRidProperty, QVariant::fromValue<qulonglong>(rid));
  return rid;
}

// Builds every kind of item except the predefined ones. Text, accelerator and icon are checked
// before the action exists, so a rejected call leaves nothing behind in the resource table.
ShellResult add_item(CallContext& call, const nlohmann::json& args, const std::string& kind) {
  // A separator has no text to require, so whatever args hold for it is not looked at.
  auto text = kind == "separator" ? std::expected<std::string, std::string>("") : string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  auto keys = accelerator(optional_string(args, "accelerator"));
  if (!keys) return std::unexpected(keys.error());
  auto icon = icon_arg(call.window.resources(), args, "icon");
  if (!icon) return std::unexpected(icon.error());
  auto action = std::make_unique<QAction>(QString::fromStdString(*text));
  const std::string id = optional_string(args, "id");
  // The object name is where describe and menu:get find the id later; the event handler carries
  // its own copy.
  action->setObjectName(QString::fromStdString(id));
  action->setSeparator(kind == "separator");
  action->setEnabled(optional_bool(args, "enabled", true));
  action->setShortcut(*keys);
  action->setCheckable(kind == "check");
  // Only a checkable action can be checked, so `checked` matters for the kind "check" alone.
  action->setChecked(optional_bool(args, "checked", false));
  action->setIcon(*icon);
  deliver_events(call, action.get(), id);
  return register_action(call, std::move(action), kind);
}

// The editing and window actions every desktop menu knows.
ShellResult add_predefined(CallContext& call, const nlohmann::json& args) {
  auto which = string_arg(args, "item");
  if (!which) return std::unexpected(which.error());
  // Pairs each name with its default label and with what choosing it does to the window that
  // created the item. The table is built on every call because "quit" captures this call's shell.
  // These items do their work natively and do not go through deliver_events, so choosing one sends
  // the page no "menu:event".
  const std::map<std::string, std::pair<QString, std::function<void(BrowserWindow&)>>> known = {
      {"undo", {"Undo", [](BrowserWindow& w) { w.view()->triggerPageAction(QWebEnginePage::Undo); }}},
      {"redo", {"Redo", [](BrowserWindow& w) { w.view()->triggerPageAction(QWebEnginePage::Redo); }}},
      {"cut", {"Cut", [](BrowserWindow& w) { w.view()->triggerPageAction(QWebEnginePage::Cut); }}},
      {"copy", {"Copy", [](BrowserWindow& w) { w.view()->triggerPageAction(QWebEnginePage::Copy); }}},
      {"paste", {"Paste", [](BrowserWindow& w) { w.view()->triggerPageAction(QWebEnginePage::Paste); }}},
      {"select_all", {"Select All", [](BrowserWindow& w) { w.view()->triggerPageAction(QWebEnginePage::SelectAll); }}},
      {"minimize", {"Minimize", [](BrowserWindow& w) { w.showMinimized(); }}},
      {"maximize", {"Zoom", [](BrowserWindow& w) { w.isMaximized() ? w.showNormal() : w.showMaximized(); }}},
      {"fullscreen", {"Toggle Full Screen", [](BrowserWindow& w) { w.setWindowState(w.windowState() ^ Qt::WindowFullScreen); }}},
      {"close_window", {"Close Window", [](BrowserWindow& w) { w.close(); }}},
      {"quit", {"Quit", [&shell = call.shell](BrowserWindow&) { shell.quit().request(); }}},
      {"separator", {"", nullptr}},
  };
  const auto it = known.find(*which);
  if (it == known.end()) return std::unexpected("unknown predefined item: " + *which);
  // A text from the page replaces the default label; without one, "maximize" reads "Zoom".
  auto action = std::make_unique<QAction>(args.contains("text") ? QString::fromStdString(optional_string(args, "text")) : it->second.first);
  action->setSeparator(*which == "separator");
  // The separator's function is empty and tests false, so it gets no handler. The lambda copies
  // `act`, which refers into `known`, a table that is gone once this function returns.
  if (const auto& act = it->second.second)
    QObject::connect(action.get(), &QAction::triggered, action.get(), [window = QPointer(&call.window), act] {
      // The item may still be triggered after its window has been destroyed; the QPointer is null
      // then and nothing happens.
      if (window) act(*window);
    });
  return register_action(call, std::move(action), "predefined");
}

// Creates a top-level menu, which has no title, or a submenu, which must have a text. The id and
// the rid go onto the menu's own action, so that a submenu listed inside another menu is described
// and found just like an item.
ShellResult add_menu(CallContext& call, const nlohmann::json& args, bool submenu) {
  std::string title;
  if (submenu) {
    auto text = string_arg(args, "text");
    if (!text) return std::unexpected(text.error());
    title = *text;
  }
  auto menu = std::make_unique<QMenu>(QString::fromStdString(title));
  menu->menuAction()->setObjectName(QString::fromStdString(optional_string(args, "id")));
  menu->setEnabled(optional_bool(args, "enabled", true));
  // Taken before the move below empties `menu`; the action itself stays where it is, inside the
  // QMenu.
  QAction* handle = menu->menuAction();
  const auto rid = call.window.resources().add(std::make_unique<MenuResource>(std::move(menu), submenu));
  handle->setProperty(kRidProperty, QVariant::fromValue<qulonglong>(rid));
  return rid;
}

// The actions that args["items"] name, each an item or a submenu of this page.
std::expected<std::vector<QAction*>, std::string> items_arg(CallContext& call, const nlohmann::json& args) {
  // A list is required, but it may be empty; the caller then changes nothing and still succeeds.
  if (!args.contains("items") || !args["items"].is_array()) return std::unexpected(std::string("invalid args `items`: expected a list of resource ids"));
  std::vector<QAction*> actions;
  // Each rid is wrapped as {"rid": n}, the form action_arg looks up. One bad entry fails the whole
  // list, and since callers resolve the list before they touch the menu, no half-done change
  // remains.
  for (const auto& rid : args["items"]) {
    auto action = action_arg(call, json{{"rid", rid}});
    if (!action) return std::unexpected(action.error());
    actions.push_back(*action);
  }
  return actions;
}

// Turns a change to a QMenu into a command that first resolves the menu named by args. The lookup
// runs on each call, so nothing here holds a menu pointer between calls. ShellCommand keeps the
// name as a string_view, so pass a literal or other text that outlives the command.
template <typename Change>
ShellCommand change_menu(std::string_view name, Change change) {
  return {name, [change](CallContext& call, const nlohmann::json& args) -> ShellResult {
            auto menu = call.window.resources().get<MenuResource>(args);
            if (!menu) return std::unexpected(menu.error());
            return change(call, *(*menu)->menu, args);
          }};
}

// The counterpart of change_menu for a single entry. Because action_arg does the lookup, these
// commands work on items and submenus alike but reject a top-level menu.
template <typename Change>
ShellCommand change_action(std::string_view name, Change change) {
  return {name, [change](CallContext& call, const nlohmann::json& args) -> ShellResult {
            auto action = action_arg(call, args);
            if (!action) return std::unexpected(action.error());
            return change(call, **action, args);
          }};
}

// The rid comes from the property set when the item or submenu was registered, and the id from the
// object name.
json describe(QAction* action) {
  return json{{"rid", action->property(kRidProperty).toULongLong()},
              {"id", action->objectName().toStdString()},
              {"text", action->text().toStdString()}};
}

}  // namespace

// The creating commands answer with the new rid; the remaining ones take such a rid in args and
// work on the object behind it.
std::vector<ShellCommand> menu_commands() {
  const auto creator = [](std::string_view name, std::function<ShellResult(CallContext&, const nlohmann::json&)> create) {
    return ShellCommand{name, std::move(create)};
  };
  // Binds the kind into the command by value, so the returned function stays valid after this one
  // has returned.
  const auto item_of_kind = [](std::string kind) {
    return [kind](CallContext& call, const nlohmann::json& args) { return add_item(call, args, kind); };
  };
  return {
      creator("menu:new_menu", [](CallContext& call, const nlohmann::json& args) { return add_menu(call, args, false); }),
      creator("menu:new_submenu", [](CallContext& call, const nlohmann::json& args) { return add_menu(call, args, true); }),
      creator("menu:new_item", item_of_kind("item")),
      creator("menu:new_check_item", item_of_kind("check")),
      creator("menu:new_icon_item", item_of_kind("icon")),
      creator("menu:new_separator", item_of_kind("separator")),
      creator("menu:new_predefined", add_predefined),
      change_menu("menu:append",
                  [](CallContext& call, QMenu& menu, const nlohmann::json& args) -> ShellResult {
                    auto items = items_arg(call, args);
                    if (!items) return std::unexpected(items.error());
                    // A QMenu does not take ownership of actions added this way: they still belong
                    // to their resources, and an action that is destroyed leaves the menus it is
                    // in.
                    for (auto* action : *items) menu.addAction(action);
                    return nullptr;
                  }),
      change_menu("menu:prepend",
                  [](CallContext& call, QMenu& menu, const nlohmann::json& args) -> ShellResult {
                    auto items = items_arg(call, args);
                    if (!items) return std::unexpected(items.error());
                    // In an empty menu value(0) is null, and inserting before null appends. Each
                    // action goes before the same old first entry, which keeps the order given: A
                    // and B put into [X] give [A, X], then [A, B, X].
                    QAction* first = menu.actions().value(0);
                    for (auto* action : *items) menu.insertAction(first, action);
                    return nullptr;
                  }),
      change_menu("menu:insert",
                  [](CallContext& call, QMenu& menu, const nlohmann::json& args) -> ShellResult {
                    auto items = items_arg(call, args);
                    if (!items) return std::unexpected(items.error());
                    auto position = number_arg(args, "position");
                    // The size itself is allowed and means the end: a menu of three entries
                    // accepts 0 to 3.
                    if (!position || *position < 0 || *position > menu.actions().size())
                      return std::unexpected(std::string("invalid args `position`: expected an index within the menu"));
                    // The cast drops a fraction, so 1.7 counts as 1. At the end position value()
                    // gives null, which makes insertAction append. The entry is looked up once,
                    // before inserting shifts the indexes.
                    QAction* before = menu.actions().value(static_cast<int>(*position));
                    for (auto* action : *items) menu.insertAction(before, action);
                    return nullptr;
                  }),
      change_menu("menu:remove",
                  [](CallContext& call, QMenu& menu, const nlohmann::json& args) -> ShellResult {
                    // In args, `rid` is the menu and `item` the entry to take out, so the entry's
                    // id is rewrapped under the key that action_arg reads.
                    auto action = action_arg(call, json{{"rid", args.value("item", json())}});
                    if (!action) return std::unexpected(action.error());
                    // removeAction would silently ignore a foreign action, and the page would take
                    // that for success.
                    if (!menu.actions().contains(*action)) return std::unexpected(std::string("the item is not in this menu"));
                    // This only takes the entry out of the menu. Its resource lives on, so the
                    // same rid can be appended again.
                    menu.removeAction(*action);
                    return nullptr;
                  }),
      change_menu("menu:items",
                  [](CallContext&, QMenu& menu, const nlohmann::json&) -> ShellResult {
                    json items = json::array();
                    // Entries come in display order and from this level only; a submenu appears as
                    // one entry.
                    for (auto* action : menu.actions()) items.push_back(describe(action));
                    return items;
                  }),
      change_menu("menu:get",
                  [](CallContext&, QMenu& menu, const nlohmann::json& args) -> ShellResult {
                    auto id = string_arg(args, "id");
                    if (!id) return std::unexpected(id.error());
                    // Ids need not be unique: the first match in display order wins. Entries
                    // inside submenus are not searched.
                    for (auto* action : menu.actions())
                      if (action->objectName().toStdString() == *id) return describe(action)["rid"];
                    // An id that is not found is answered with null, not with an error.
                    return nullptr;
                  }),
      change_action("menu:text", [](CallContext&, QAction& a, const nlohmann::json&) -> ShellResult { return a.text().toStdString(); }),
      change_action("menu:set_text",
                    [](CallContext&, QAction& a, const nlohmann::json& args) -> ShellResult {
                      auto text = string_arg(args, "text");
                      if (!text) return std::unexpected(text.error());
                      a.setText(QString::fromStdString(*text));
                      return nullptr;
                    }),
      change_action("menu:is_enabled", [](CallContext&, QAction& a, const nlohmann::json&) -> ShellResult { return a.isEnabled(); }),
      change_action("menu:set_enabled",
                    [](CallContext&, QAction& a, const nlohmann::json& args) -> ShellResult {
                      auto enabled = bool_arg(args, "enabled");
                      if (!enabled) return std::unexpected(enabled.error());
                      a.setEnabled(*enabled);
                      return nullptr;
                    }),
      change_action("menu:is_checked",
                    [](CallContext&, QAction& a, const nlohmann::json&) -> ShellResult {
                      if (!a.isCheckable()) return std::unexpected(std::string("not a check item"));
                      return a.isChecked();
                    }),
      change_action("menu:set_checked",
                    [](CallContext&, QAction& a, const nlohmann::json& args) -> ShellResult {
                      if (!a.isCheckable()) return std::unexpected(std::string("not a check item"));
                      auto checked = bool_arg(args, "checked");
                      if (!checked) return std::unexpected(checked.error());
                      // setChecked emits toggled but not triggered, so the page gets no
                      // "menu:event" for a change it made itself.
                      a.setChecked(*checked);
                      return nullptr;
                    }),
      change_action("menu:set_accelerator",
                    [](CallContext&, QAction& a, const nlohmann::json& args) -> ShellResult {
                      // A missing accelerator reads as empty text and so removes the shortcut.
                      auto keys = accelerator(optional_string(args, "accelerator"));
                      if (!keys) return std::unexpected(keys.error());
                      a.setShortcut(*keys);
                      return nullptr;
                    }),
      change_action("menu:set_icon",
                    [](CallContext& call, QAction& a, const nlohmann::json& args) -> ShellResult {
                      // An absent or null icon yields a null QIcon, which removes the item's
                      // present icon.
                      auto icon = icon_arg(call.window.resources(), args, "icon");
                      if (!icon) return std::unexpected(icon.error());
                      a.setIcon(*icon);
                      return nullptr;
                    }),
      change_menu("menu:popup",
                  [](CallContext& call, QMenu& menu, const nlohmann::json& args) -> ShellResult {
                    // The menu opens over the calling window unless args name another one by its
                    // label.
                    BrowserWindow* window = &call.window;
                    if (args.contains("window") && !args["window"].is_null()) {
                      auto label = string_arg(args, "window");
                      // The condition also assigns `window`, and only once the label has been
                      // read; an unknown label leaves it null and ends the call here.
                      if (!label || !(window = call.shell.window(QString::fromStdString(*label))))
                        return std::unexpected(std::string("invalid args `window`: expected the label of a window"));
                    }
                    // The cursor position is turned into view coordinates so that it and the
                    // page's `at` share the single mapping back to the screen below.
                    QPoint at = window->view()->mapFromGlobal(QCursor::pos());
                    if (args.contains("at") && args["at"].is_object()) {
                      auto x = number_arg(args["at"], "x");
                      auto y = number_arg(args["at"], "y");
                      if (!x || !y) return std::unexpected(std::string("invalid args `at`: expected {x, y}"));
                      at = QPoint(static_cast<int>(*x), static_cast<int>(*y));
                    }
                    // popup returns at once, where exec would hold this call until the menu
                    // closes. The choice arrives later through the action's triggered signal.
                    menu.popup(window->view()->mapToGlobal(at));
                    return nullptr;
                  }),
  };
}

}  // namespace shell
