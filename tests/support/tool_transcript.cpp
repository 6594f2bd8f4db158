/*
 * Picks the transcript lines out of the tool's printed output and groups them by channel with a
 * stable sort, so segments of one channel keep the order they were printed in.
 */
#include "support/tool_transcript.h"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

namespace fixtures {

std::vector<Said> per_channel(std::vector<Said> segments) {
  std::ranges::stable_sort(segments, {}, [](const Said& s) { return std::get<0>(s); });
  return segments;
}

std::vector<Said> tool_transcript(const std::string& output) {
  std::vector<Said> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Level, behind and channel-finished lines open with "event" instead.
    if (!line.starts_with("{\"channel\"")) continue;
    const auto json = nlohmann::json::parse(line);
    out.emplace_back(json["channel"], json["startMs"], json["endMs"], json["text"]);
  }
  return per_channel(std::move(out));
}

}  // namespace fixtures
