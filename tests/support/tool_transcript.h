// What brevora-capture printed of the transcript, in the form the tests compare.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace fixtures {

// A segment as the page reads it, speaker aside: channel, start, end, text.
using Said = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;

// Each channel's segments in its own order: the two transcribers deliver as they finish, which the
// load decides, so nothing compared depends on which channel came first.
std::vector<Said> per_channel(std::vector<Said> segments);

// The tool's transcript lines, per channel, with the times as printed.
std::vector<Said> tool_transcript(const std::string& output);

}  // namespace fixtures
