// The kinds of native objects a page can create through the bridge.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include "shell/commands/shell_command.h"
#include "shell/windows/resource_table.h"

namespace shell {

struct ImageResource final : Resource {
  static constexpr const char* kKind = "image";
  explicit ImageResource(QImage i) : image(std::move(i)) {}
  const char* kind() const override { return kKind; }
  QImage image;  // RGBA8888
};

// A menu, or a submenu that can be appended to another menu.
struct MenuResource final : Resource {
  static constexpr const char* kKind = "menu";
  MenuResource(std::unique_ptr<QMenu> m, bool is_submenu) : menu(std::move(m)), submenu(is_submenu) {}
  const char* kind() const override { return submenu ? "submenu" : kKind; }
  std::unique_ptr<QMenu> menu;
  bool submenu;
};

struct MenuItemResource final : Resource {
  static constexpr const char* kKind = "menu item";
  MenuItemResource(std::unique_ptr<QAction> a, std::string k) : action(std::move(a)), item_kind(std::move(k)) {}
  const char* kind() const override { return kKind; }
  std::unique_ptr<QAction> action;
  std::string item_kind;  // "item", "check", "icon", "separator", "predefined"
};

struct TrayResource final : Resource {
  static constexpr const char* kKind = "tray icon";
  const char* kind() const override { return kKind; }
  std::unique_ptr<QSystemTrayIcon> icon;
  std::string id;
  std::filesystem::path temp_dir;  // where a platform would write icon files; Qt needs none
  bool icon_as_template = false;   // macOS only
  bool menu_on_left_click = true;
};

// Installed resources of the application: <prefix>/share/brevora beside bin/.
inline constexpr const char* kResourceDirName = "brevora";
std::filesystem::path resource_dir();

// The QIcon of an image resource named by args[key]; a null icon when the key is absent or null.
std::expected<QIcon, std::string> icon_arg(const ResourceTable& table, const nlohmann::json& args, const char* key);

std::vector<ShellCommand> image_commands();
std::vector<ShellCommand> menu_commands();
std::vector<ShellCommand> tray_commands();
std::vector<ShellCommand> resource_commands();

}  // namespace shell
