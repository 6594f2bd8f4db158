// Tray icons the page creates, found by their id among the page's own; clicks reach the page
// as the event "tray:event" {"id", "type"}.
#include <QCursor>
#include <QPointer>

#include "shell/commands/shell_objects.h"
#include "shell/shell.h"
#include "shell/windows/browser_window.h"

namespace shell {
namespace {

using json = nlohmann::ordered_json;

// Turns Qt's reason into the "type" string of the event. Unknown, and any value the enum does not
// name, leaves the switch and ends at "Unknown".
const char* click_type(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger: return "Click";
    case QSystemTrayIcon::DoubleClick: return "DoubleClick";
    case QSystemTrayIcon::MiddleClick: return "MiddleClick";
    case QSystemTrayIcon::Context: return "RightClick";
    case QSystemTrayIcon::Unknown: break;
  }
  return "Unknown";
}

// Declared ahead because create checks for a duplicate id before the definition further down.
TrayResource* find_by_id(ResourceTable& table, const std::string& id);

// The setters share one shape: the tray named by "rid", one argument, one change.
template <typename Change>
ShellCommand change_tray(std::string_view name, Change change) {
  // The handler keeps its own copy of `change`. An error from the lookup or from the change
  // becomes the command's error, and success answers with JSON null.
  return {name, [change](CallContext& call, const nlohmann::json& args) -> ShellResult {
            auto tray = call.window.resources().get<TrayResource>(args);
            if (!tray) return std::unexpected(tray.error());
            if (auto changed = change(call, **tray, args); !changed) return std::unexpected(changed.error());
            return nullptr;
          }};
}

using Changed = std::expected<void, std::string>;

// A missing or null "menu" takes the menu off the icon. Otherwise "menu" is the number of a
// MenuResource in the same window's table, and a failed lookup leaves the present menu in place.
Changed set_menu(CallContext& call, TrayResource& tray, const nlohmann::json& args) {
  // The order matters: indexing a const json object with an absent key is undefined, so contains
  // has to come first.
  if (!args.contains("menu") || args["menu"].is_null()) {
    tray.icon->setContextMenu(nullptr);
    return {};
  }
  auto menu = call.window.resources().get<MenuResource>(args, "menu");
  if (!menu) return std::unexpected(menu.error());
  // QSystemTrayIcon does not take ownership of its context menu; the MenuResource goes on owning
  // it.
  tray.icon->setContextMenu((*menu)->menu.get());
  return {};
}

// The icon is replaced only once the argument has been turned into one, so a failed call keeps the
// old picture.
Changed set_icon(CallContext& call, TrayResource& tray, const nlohmann::json& args) {
  auto icon = icon_arg(call.window.resources(), args, "icon");
  if (!icon) return std::unexpected(icon.error());
  tray.icon->setIcon(*icon);
  return {};
}

// Writes the flag only when the argument reads as a bool; on an error the caller's value stays as
// it was.
Changed set_flag(bool& flag, const nlohmann::json& args, const char* key) {
  auto value = bool_arg(args, key);
  if (!value) return std::unexpected(value.error());
  flag = *value;
  return {};
}

// An argument that is not a readable string and a relative path get the same message: "icons/tmp"
// is refused like a number would be. The stored directory is untouched on failure.
Changed set_temp_dir(TrayResource& tray, const nlohmann::json& args) {
  auto path = string_arg(args, "path");
  if (!path || !std::filesystem::path(*path).is_absolute())
    return std::unexpected(std::string("invalid args `path`: expected an absolute path"));
  tray.temp_dir = *path;
  return {};
}

// Builds the tray in a local unique_ptr and gives it to the table last, so each early error return
// destroys the half-built tray before it was ever shown. What the table's add returns is the
// answer to the page.
ShellResult create(CallContext& call, const nlohmann::json& args) {
  auto& table = call.window.resources();
  auto tray = std::make_unique<TrayResource>();
  // An "id" that is not a string counts as not given and does not fail the call.
  tray->id = args.contains("id") && args["id"].is_string() ? args["id"].get<std::string>() : "";
  // The number comes from the size of the whole table, which holds menus and other resources too:
  // with three entries in it the tray is named "tray-4".
  if (tray->id.empty()) tray->id = "tray-" + std::to_string(table.size() + 1);
  // get_by_id and remove_by_id expect one tray per id within a window, so a second one is refused
  // here, before an icon object exists.
  if (find_by_id(table, tray->id)) return std::unexpected("a tray icon with id " + tray->id + " exists already");
  tray->icon = std::make_unique<QSystemTrayIcon>();
  // The click handler needs a pointer that still works after `tray` has been moved into the table;
  // the move changes the owner but not the object's address.
  auto* resource = tray.get();
  if (auto done = set_icon(call, *resource, args); !done) return std::unexpected(done.error());
  if (auto done = set_menu(call, *resource, args); !done) return std::unexpected(done.error());
  if (args.contains("tooltip") && args["tooltip"].is_string())
    tray->icon->setToolTip(QString::fromStdString(args["tooltip"].get<std::string>()));
  // The results of the two flags are dropped on purpose: a value of the wrong type leaves the
  // default and creation goes on. A bad "tempDirPath" below does end it.
  if (args.contains("iconAsTemplate")) (void)set_flag(tray->icon_as_template, args, "iconAsTemplate");
  if (args.contains("menuOnLeftClick")) (void)set_flag(tray->menu_on_left_click, args, "menuOnLeftClick");
  // set_temp_dir reads the key "path", so the value is wrapped under that name to reuse its check.
  if (args.contains("tempDirPath"))
    if (auto done = set_temp_dir(*tray, json{{"path", args["tempDirPath"]}}); !done) return std::unexpected(done.error());
  // The icon is sender and context at once, so the connection ends with the icon, which the
  // resource owns; `resource` is therefore not used after the tray is closed. The window is held
  // by QPointer because it can go first, while the shell is held by reference and must outlive the
  // icon.
  QObject::connect(tray->icon.get(), &QSystemTrayIcon::activated, tray->icon.get(),
                   [&shell = call.shell, window = QPointer(&call.window), resource](QSystemTrayIcon::ActivationReason reason) {
                     // The activated signal carries no position, so the menu opens at the cursor.
                     // popup returns at once, which lets the event below go out while the menu is
                     // still open.
                     if (reason == QSystemTrayIcon::Trigger && resource->menu_on_left_click && resource->icon->contextMenu())
                       resource->icon->contextMenu()->popup(QCursor::pos());
                     if (window) shell.emit_to(*window, "tray:event", json{{"id", resource->id}, {"type", click_type(reason)}});
                   });
  // Shown before the move, since `tray` is empty afterwards.
  tray->icon->show();
  return table.add(std::move(tray));
}

// Visits every entry without stopping early and returns null when no tray matches. The duplicate
// check in create keeps it to one match at most.
TrayResource* find_by_id(ResourceTable& table, const std::string& id) {
  TrayResource* found = nullptr;
  table.for_each([&](std::uint64_t, Resource& resource) {
    // The table mixes resource types; the cast gives null for those that are not trays and they
    // are passed over.
    if (auto* tray = dynamic_cast<TrayResource*>(&resource); tray && tray->id == id) found = tray;
  });
  return found;
}

}  // namespace

std::vector<ShellCommand> tray_commands() {
  return {
      {"tray:new", create},
      {"tray:get_by_id",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto id = string_arg(args, "id");
         if (!id) return std::unexpected(id.error());
         auto* tray = find_by_id(call.window.resources(), *id);
         // The page gets the table's number for the tray, which it can pass as "rid" to the
         // setters. An unknown id answers null here, whereas tray:remove_by_id reports an error.
         return tray ? json(call.window.resources().id_of(tray)) : json(nullptr);
       }},
      {"tray:remove_by_id",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto id = string_arg(args, "id");
         if (!id) return std::unexpected(id.error());
         auto* tray = find_by_id(call.window.resources(), *id);
         if (!tray) return std::unexpected("no tray icon with id " + *id);
         // Closing goes by number, so the pointer is turned back into one first; `tray` must not
         // be used after this.
         call.window.resources().close(call.window.resources().id_of(tray));
         return nullptr;
       }},
      change_tray("tray:set_icon", set_icon),
      change_tray("tray:set_menu", set_menu),
      change_tray("tray:set_tooltip",
                  [](CallContext&, TrayResource& t, const nlohmann::json& args) -> Changed {
                    // Missing and null both mean "no tooltip"; anything else has to pass
                    // string_arg.
                    const bool clear = !args.contains("tooltip") || args["tooltip"].is_null();
                    auto text = clear ? std::expected<std::string, std::string>("") : string_arg(args, "tooltip");
                    if (!text) return std::unexpected(text.error());
                    t.icon->setToolTip(QString::fromStdString(*text));
                    return {};
                  }),
      // A title beside the icon exists on macOS only; it is kept for the page to set freely.
      change_tray("tray:set_title",
                  [](CallContext&, TrayResource&, const nlohmann::json& args) -> Changed {
                    // Only the type is checked: missing, null or a string succeeds, a number
                    // fails.
                    if (args.contains("title") && !args["title"].is_null() && !args["title"].is_string())
                      return std::unexpected(std::string("invalid args `title`: expected a string"));
                    return {};
                  }),
      change_tray("tray:set_visible",
                  [](CallContext&, TrayResource& t, const nlohmann::json& args) -> Changed {
                    // The starting value is never applied by itself: set_flag either overwrites it
                    // or the error returns first.
                    bool visible = true;
                    if (auto set = set_flag(visible, args, "visible"); !set) return set;
                    t.icon->setVisible(visible);
                    return {};
                  }),
      change_tray("tray:set_temp_dir_path", [](CallContext&, TrayResource& t, const nlohmann::json& args) { return set_temp_dir(t, args); }),
      change_tray("tray:set_icon_as_template",
                  [](CallContext&, TrayResource& t, const nlohmann::json& args) { return set_flag(t.icon_as_template, args, "asTemplate"); }),
      change_tray("tray:set_icon_with_as_template",
                  [](CallContext& call, TrayResource& t, const nlohmann::json& args) -> Changed {
                    // The icon goes first, so an unusable icon returns before the flag is touched.
                    if (auto set = set_icon(call, t, args); !set) return set;
                    return set_flag(t.icon_as_template, args, "asTemplate");
                  }),
      change_tray("tray:set_show_menu_on_left_click",
                  [](CallContext&, TrayResource& t, const nlohmann::json& args) { return set_flag(t.menu_on_left_click, args, "onLeft"); }),
  };
}

}  // namespace shell
