// The "brevora" links the application was opened with.
#include "shell/commands/shell_command.h"
#include "shell/shell.h"

namespace shell {

// With no links the answer is null, not an empty list, so a page can test the value itself.
// Otherwise it is a list of strings in the shell's order.
std::vector<ShellCommand> deep_link_commands() {
  return {
      {"deep_link:get_current",
       [](CallContext& call, const nlohmann::json&) -> ShellResult {
         if (call.shell.deep_links().isEmpty()) return nullptr;
         nlohmann::ordered_json links = nlohmann::ordered_json::array();
         for (const auto& link : call.shell.deep_links()) links.push_back(link.toStdString());
         return links;
       }},
  };
}

}  // namespace shell
