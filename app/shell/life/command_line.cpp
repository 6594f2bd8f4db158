/*
 * Sorts the launch arguments into links, one request, Qt's options and Chromium's, using only the
 * standard library. parse_command_line() walks them once from left to right and returns at the
 * first help, version or invalid argument, so the order decides: "--help --bogus" is Help,
 * "--bogus --help" is Invalid. If none of these turns up, the result is Run with the request and
 * names_platform gathered on the way.
 */
#include "shell/life/command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace shell {
namespace {

// QGuiApplication's and QApplication's own options; Qt also takes them with two dashes.
constexpr std::array<std::string_view, 12> kQtOptionsWithValue = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "display", "geometry", "style", "stylesheet", "session"};
constexpr std::array<std::string_view, 6> kQtFlags = {"reverse", "nograb", "dograb", "sync", "widgetcount", "testability"};

bool contains(const auto& names, std::string_view name) { return std::ranges::find(names, name) != names.end(); }

CommandLine::Request request_named(std::string_view argument) {
  if (argument == "--toggle-capture") return CommandLine::Request::ToggleCapture;
  if (argument == "--show-scratchpad") return CommandLine::Request::ShowScratchpad;
  if (argument == "--quit") return CommandLine::Request::Quit;
  return CommandLine::Request::None;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
  // Builds a fresh CommandLine, so what was gathered before is dropped: "--quit --help" gives Help
  // with no request.
  const auto answer = [](CommandLine::Action action, std::string error = {}) {
    CommandLine line;
    line.action = action;
    line.error = std::move(error);
    return line;
  };
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") return answer(CommandLine::Action::Help);
    if (argument == "--version") return answer(CommandLine::Action::Version);
    // Nothing after this word is looked at, so a "--version" there does not count.
    if (argument == "--webEngineArgs") break;
    if (!argument.starts_with('-') || argument == "-") continue;  // links and other words
    if (const auto request = request_named(argument); request != CommandLine::Request::None) {
      // The same request given twice is refused as well.
      if (line.request != CommandLine::Request::None)
        return answer(CommandLine::Action::Invalid, "one request at a time: " + std::string(argument));
      line.request = request;
      continue;
    }

    // Strips one dash or two, so "-platform offscreen" and "--platform=offscreen" both give the
    // name "platform". Requests were matched above with two dashes only: "-quit" ends up as an
    // unknown option.
    std::string_view name = argument.substr(argument.starts_with("--") ? 2 : 1);
    const auto equals = name.find('=');
    const bool inline_value = equals != std::string_view::npos;
    if (inline_value) name = name.substr(0, equals);
    // A flag takes no value: "--reverse=1" falls through to the unknown options.
    if (contains(kQtFlags, name) && !inline_value) continue;
    if (contains(kQtOptionsWithValue, name)) {
      // A value in the next argument is skipped here, so it is never read as an option itself,
      // even if it starts with a dash. "-style=fusion" carries its own and leaves i alone;
      // "-style" as the last word is an error.
      if (!inline_value && ++i >= arguments.size())
        return answer(CommandLine::Action::Invalid, "option " + std::string(argument) + " needs a value");
      line.names_platform = line.names_platform || name == "platform";
      continue;
    }
    return answer(CommandLine::Action::Invalid, "unknown option " + std::string(argument));
  }
  return line;
}

std::string usage_text() {
  return "Usage: brevora [brevora://LINK ...] [REQUEST] [Qt options] [--webEngineArgs CHROMIUM-OPTIONS ...]\n"
         "\n"
         "Starts Brevora, or hands the links and the request to the Brevora that is already running.\n"
         "\n"
         "Requests (for a keyboard shortcut or a launcher's menu):\n"
         "  --toggle-capture    start the note-taker, or stop it while it records\n"
         "  --show-scratchpad   open the Scratchpad\n"
         "  --quit              quit Brevora as its menu does (nothing happens where none runs)\n"
         "\n"
         "  -h, --help          print this text and exit\n"
         "  --version           print the version and exit\n";
}

}  // namespace shell
