// A command of the shell's own groups: runs on the UI thread for the calling window.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include <nlohmann/json.hpp>

namespace shell {

class Shell;
class BrowserWindow;

struct CallContext {
  Shell& shell;
  BrowserWindow& window;
};

using ShellResult = std::expected<nlohmann::ordered_json, std::string>;

struct ShellCommand {
  std::string_view name;
  std::function<ShellResult(CallContext& call, const nlohmann::json& args)> run;
};

// Argument readers: the value, or the text that rejects the call.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, const char* key);
std::expected<double, std::string> number_arg(const nlohmann::json& args, const char* key);
std::expected<bool, std::string> bool_arg(const nlohmann::json& args, const char* key);
std::expected<std::vector<std::string>, std::string> string_list_arg(const nlohmann::json& args, const char* key);

// Whether the open command may hand an address to the system: http(s), mailto or tel, then a word character.
bool may_open_externally(const QString& address);

// Ends a listener registration by {"id"}; shared by the event and application groups.
ShellResult remove_listener(CallContext& call, const nlohmann::json& args);

std::vector<ShellCommand> event_commands();
std::vector<ShellCommand> app_commands();
std::vector<ShellCommand> window_commands();
std::vector<ShellCommand> webview_commands();
std::vector<ShellCommand> path_commands();
std::vector<ShellCommand> opener_commands();
std::vector<ShellCommand> deep_link_commands();

}  // namespace shell
