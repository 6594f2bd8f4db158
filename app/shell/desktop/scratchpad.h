// The Scratchpad window: at most one, created on first use, reloaded and brought back later.
#pragma once

#include <expected>
#include <string>

namespace shell {

class Shell;

namespace scratchpad {

std::expected<void, std::string> open(Shell& shell);

}  // namespace scratchpad
}  // namespace shell
