// What a launch of `brevora` asks for, read before Qt starts: usage and version need no
// display, and a mistyped option must not start the application.
#pragma once

#include <string>
#include <vector>

namespace shell {

struct CommandLine {
  enum class Action { Run, Help, Version, Invalid };
  Action action = Action::Run;
  std::string error;            // with Invalid
  bool names_platform = false;  // -platform given: Qt needs no display variable then
};

// Links, Qt's own options and `--webEngineArgs` (everything after it goes to Chromium) run the
// application; `--help`/`-h` and `--version` answer; any other option is Invalid.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();

}  // namespace shell
