/*
 * Splits a segment's text into folded words, compares its start with the words remembered from the
 * previous call, and cuts off the longest match. Each call replaces the remembered state, so
 * segments must come in order.
 */
#include "seam_stitch.h"

#include <algorithm>
#include <span>

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include "unicode_text.h"

namespace meeting_capture::detail {
namespace {

struct Word {
  std::size_t begin, end;  // bytes of the text
  std::string folded;      // lower case, without the punctuation around it
};

std::vector<Word> words_of(const std::string& text) {
  std::vector<Word> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(" \t\n", at);
    if (begin == std::string::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t\n", begin), text.size());
    icu::UnicodeString word = trim_code_points(decode_utf8_lenient(std::string_view(text).substr(begin, end - begin)),
                                               [](UChar32 c) { return u_ispunct(c) != 0; });
    word.toLower(icu::Locale::getRoot());
    // A token of punctuation alone folds to an empty string but is still listed, so it counts as a
    // word.
    words.push_back({begin, end, to_utf8(word)});
    at = end;
  }
  return words;
}

}  // namespace

std::string SeamStitch::stitch(const WindowedSegment& segment, std::string text) {
  const auto words = words_of(text);
  std::size_t repeated = 0;
  // With the initial end of 0 this is false, so a first segment is never cut.
  if (segment.line == last_line_ && segment.start_ms < last_end_ms_) {
    // A segment keeps a word: one that is nothing but a repetition cannot be told from speech.
    const std::size_t most = std::min({kMaxRepeatedWords, last_words_.size(), words.empty() ? 0 : words.size() - 1});
    // Longest run first: after "we go home", the text "Go home, now" gives most = 2, matches "go
    // home" and becomes "now".
    for (std::size_t k = most; k > 0 && repeated == 0; --k) {
      // An empty folded word never matches, so stray dashes are not taken for a repetition.
      const bool same = std::equal(last_words_.end() - static_cast<std::ptrdiff_t>(k), last_words_.end(), words.begin(),
                                   words.begin() + static_cast<std::ptrdiff_t>(k),
                                   [](const std::string& a, const Word& b) { return !a.empty() && a == b.folded; });
      if (same) repeated = k;
    }
  }
  // Since repeated is below words.size(), this index is valid.
  if (repeated > 0) text.erase(0, words[repeated].begin);

  last_words_.clear();
  const auto kept = std::span(words).subspan(repeated);
  for (const auto& word : kept.last(std::min(kMaxRepeatedWords, kept.size()))) last_words_.push_back(word.folded);
  last_end_ms_ = segment.end_ms;
  last_line_ = segment.line;
  return text;
}

}  // namespace meeting_capture::detail
