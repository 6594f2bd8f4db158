#include <gtest/gtest.h>

#include <string>

#include "meeting_capture/pipeline.h"

namespace mc = meeting_capture;

TEST(ShouldEmitTranscript, Table) {
  struct Case {
    std::string text;
    bool emit;
  };
  const Case cases[] = {
      {"", false},
      {"     ", false},
      {"....", false},
      {"\t\n \u00a0\u3000", false},  // Unicode white space only
      {"Danke.", false},
      {"  danke!  ", false},
      {"DANKE", false},
      {"Danke schön.", false},
      {"Danke schön, bis morgen.", true},
      {"Ja.", true},   // 2 bytes: below the window
      {"Okay", true},  // 4 bytes, no phrase
      {"Amen", false},
      {"Vielen Dank für Ihre Aufmerksamkeit.", false},         // 36 bytes
      {"Vielen Dank für Ihre Aufmerksamkeit\u2026", true},     // ellipsis kept: 39 bytes
      {"Wir machen Musik heute", true},
      {"\u00abDanke\u00bb", true},  // guillemets are not ASCII punctuation
      {"\u201eDanke\u201c", true},  // typographic quotes neither
      {"Danke für's Zuschauen!", false},
      {"Danke für\u2019s Zuschauen!", true},  // only the ASCII apostrophe matches
      {"Untertitel der Amara.org-Community", false},
      {"Untertitel im Auftrag des ZDF, 2021", true},
      {"Untertitel im Auftrag des ZDF", false},
      {"(Musik)", false},
      {"*Musik*", false},
      {"THANK YOU!!!", false},
      {"thank  you", true},  // inner spaces are not collapsed
      {"DANKESCHÖN", false},  // full Unicode lower-casing
      {"Copyright WDR 2020", true},
      {"Copyright WDR", false},
      {"[BLANK_AUDIO]", false},  // what Whisper writes over silence and noise
      {"(audience laughs)", false},
      {" [Musik] (Applaus) ", false},
      {"\u266a \u266a", false},
      {"[BLANK_AUDIO] Hallo", true},
      {"(leise) Ja, genau.", true},
      {"[unclosed", true},
      {"()", false},          // nothing once trimmed
      {"[12:30]", true},
      {"(sic!)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::should_emit_transcript(c.text), c.emit) << '"' << c.text << '"';
}

TEST(ShouldEmitTranscript, InvalidUtf8CountsAsReplacementCharacter) {
  struct Case {
    std::string text;
    bool emit;
  };
  const Case cases[] = {
      {"\xff", true},             // U+FFFD: 3 bytes, below the window, never trimmed
      {"danke\xff", true},        // no longer a phrase
      {"\xff danke", true},
      {"danke \xc3", true},       // truncated sequence at the end
      {". \xe2\x80 .", true},
      {std::string("da\0nke", 6), true},  // an embedded NUL is a character like any other
  };
  for (const auto& c : cases) EXPECT_EQ(mc::should_emit_transcript(c.text), c.emit);
}
