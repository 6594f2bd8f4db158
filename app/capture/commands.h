// The eight commands the web page calls, with JSON arguments and JSON answers or message texts.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"

namespace app {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

struct Command {
  std::string_view name;
  // Asynchronous commands run as tasks off the shell's command dispatch; they may block.
  bool asynchronous;
  std::function<CommandResult(AppHandle& app, const nlohmann::json& args)> run;
};

const std::vector<Command>& capture_commands();

// Runs the named command; unknown names and undecodable arguments are refused.
CommandResult run_command(AppHandle& app, std::string_view name, const nlohmann::json& args);

}  // namespace app
