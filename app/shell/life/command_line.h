// What a launch of `brevora` asks for, read before Qt starts: usage and version need no
// display, and a mistyped option must not start the application.
#pragma once

#include <string>
#include <vector>

namespace shell {

// What a launch asks of the running instance (or of the one it starts): a desktop's action or
// keyboard shortcut where no tray is.
enum class LaunchRequest { None, ToggleCapture, ShowScratchpad, Quit };

struct CommandLine {
  enum class Action { Run, Help, Version, Invalid };
  using Request = LaunchRequest;
  Action action = Action::Run;
  Request request = Request::None;
  std::string error;            // with Invalid
  bool names_platform = false;  // -platform given: Qt needs no display variable then
};

// Links, Qt's own options, one request (`--toggle-capture`, `--show-scratchpad`, `--quit`) and
// `--webEngineArgs` (everything after it goes to Chromium) run the application; `--help`/`-h`
// and `--version` answer; any other option, or a second request, is Invalid.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();

}  // namespace shell
