// JSON from outside the program (pages, the instance socket, files) is read only up to a fixed
// nesting depth: nlohmann's copies and dumps recurse, and an unbounded depth overflows the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::size_t kMaxJsonNesting = 512;

// Fails with "nested deeper than 512 levels" when arrays and objects in `text` go deeper than
// `limit`. Looks only at brackets outside strings; whether the text is JSON is the parser's part.
std::expected<void, std::string> check_json_nesting(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace app
