// The shell's rules as data: who may call what, and the labels the menu and the tray show.
#include <gtest/gtest.h>

#include "capture/commands.h"
#include "capture/json_input.h"
#include "shell/command_permissions.h"
#include "shell/commands/shell_command.h"
#include "shell/desktop/app_menu.h"
#include "shell/desktop/capture_labels.h"

namespace {

using meeting_capture::CaptureStatus;
using shell::Caller;

// The one origin the rules below are built for; the cases vary its scheme, host and port.
const QString kOrigin = "https://app.brevora.com";

TEST(JsonInputTest, NestingIsCountedOutsideStringsOnly) {
  // Opens depth arrays and closes them again: nested(3) is "[[[]]]".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Only the depth is judged, so the texts need not be valid JSON. The mixed case reaches 300 +
  // 300 = 600 because both kinds of bracket share one count. In the string cases the outer "["
  // counts 1 and the 1000 brackets count nothing while the string is open; after an escaped
  // backslash the quote does close it, and 1 + 1000 is too deep. The last case opens 800 arrays in
  // all but never stands deeper than 400.
  const Case cases[] = {
      {"at the limit", nested(512), true},
      {"one past", nested(513), false},
      {"objects and arrays mixed", std::string(300, '[') + std::string(300, '{'), false},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"escaped backslash closes it", "[\"\\\\\"" + std::string(1000, '{') + "]", false},
      {"closing brackets bring the depth down", nested(400) + nested(400), true},
  };
  for (const auto& c : cases) {
    const auto checked = app::check_json_nesting(c.text);
    // Expectations that do not stop the test, so that one wrong case doesn't hide those after it;
    // the name tells which one failed.
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), "nested deeper than 512 levels") << c.name;
    }
  }
}

TEST(CommandPermissionsTest, PagesOfTheOriginInTheTwoWindowsMayCallAndNobodyElse) {
  const auto rules = shell::default_capability(kOrigin);
  struct Case {
    const char* window;
    const char* origin;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "https://app.brevora.com", "start_capture", true},
      {"scratchpad", "https://app.brevora.com", "open_scratchpad", true},
      {"main", "https://app.brevora.com:443", "get_capture_state", true},  // the default port is the same origin
      {"main", "qrc:", "get_capture_state", true},                          // the application's own content
      {"main", "https://app.brevora.com", "window:title", true},
      {"main", "https://app.brevora.com", "opener:open_url", true},
      {"main", "https://app.brevora.com", "deep_link:get_current", true},
      {"devtools", "https://app.brevora.com", "start_capture", false},
      {"main", "http://app.brevora.com", "start_capture", false},
      {"main", "https://app.brevora.com:8443", "start_capture", false},
      {"main", "https://evil.brevora.com", "start_capture", false},
      {"main", "https://app.brevora.com.evil.org", "start_capture", false},
      {"main", "null", "start_capture", false},  // opaque origins: sandboxed frames, data: URLs
      {"main", "https://app.brevora.com", "shell:execute", false},
      {"main", "https://app.brevora.com", "opener:reveal_item", false},
      {"main", "https://app.brevora.com", "deep_link:register", false},
  };
  for (const auto& c : cases) {
    const auto verdict = shell::authorize(rules, Caller{c.window, QUrl(c.origin)}, c.command);
    EXPECT_EQ(verdict.has_value(), c.allowed) << c.window << " " << c.origin << " " << c.command;
    if (!verdict) {
      // Only the fixed start is compared, for example "command shell:execute not allowed: "; the
      // reason after it may differ from case to case.
      EXPECT_TRUE(verdict.error().starts_with(std::string("command ") + c.command + " not allowed: "));
    }
  }
}

TEST(CommandPermissionsTest, EachOfTheEightCommandsHasAnAllowAndADenyPermission) {
  auto rules = shell::default_capability(kOrigin);
  // Permission names put the verb in front and turn the command's underscores into hyphens.
  EXPECT_EQ(shell::allow_permission("start_capture"), "allow-start-capture");
  EXPECT_EQ(shell::deny_permission("stop_capture"), "deny-stop-capture");
  // Goes through the registered commands themselves, so a command added there without a permission
  // in the default rules fails here. The deny permission is not looked for in those rules, only
  // resolved, and must name exactly its own command.
  for (const auto& command : app::capture_commands()) {
    const std::string name(command.name);
    EXPECT_NE(std::ranges::find(rules.permissions, shell::allow_permission(name)), rules.permissions.end()) << name;
    EXPECT_EQ(shell::permission_commands(shell::deny_permission(name)), std::vector<std::string>{name});
  }
  // A deny wins over the allow.
  rules.permissions.push_back("deny-stop-capture");
  const Caller page{"main", QUrl(kOrigin)};
  EXPECT_FALSE(shell::authorize(rules, page, "stop_capture"));
  // The added deny touches its own command only; the same page may still start a capture.
  EXPECT_TRUE(shell::authorize(rules, page, "start_capture"));
}

TEST(CommandPermissionsTest, TheRemotePatternWidensOnlyAnEmptyOrRootPath) {
  struct Case {
    const char* pattern;
    const char* address;
    bool matches;
  };
  // A pattern with no path, or just "/", covers every path of its origin along with query and
  // fragment. A pattern with a path of its own keeps to it: "/app" accepts /app and refuses
  // /other. The port is compared as well, so 8081 does not fit 8080.
  const Case cases[] = {
      {"https://app.brevora.com", "https://app.brevora.com/login?next=1#top", true},
      {"https://app.brevora.com/", "https://app.brevora.com/scratchpad", true},
      {"https://app.brevora.com/app", "https://app.brevora.com/app", true},
      {"https://app.brevora.com/app", "https://app.brevora.com/other", false},
      {"https://app.brevora.com", "https://APP.brevora.com/", true},  // hosts compare case-blind
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::matches_pattern(c.pattern, QUrl(c.address)), c.matches) << c.pattern << " " << c.address;
}

TEST(OpenerTest, OnlyWebMailAndPhoneAddressesWithAWordCharacterAfterThePrefix) {
  // Digits are word characters too, which is why "tel:0301234" passes.
  for (const char* yes : {"https://example.org", "http://x", "mailto:a@b.c", "tel:0301234"})
    EXPECT_TRUE(shell::may_open_externally(yes)) << yes;
  // "+" is no word character: an international number is refused as written.
  for (const char* no : {"https://", "https:///x", "mailto:", "tel:+49301234", "javascript:alert(1)", "file:///etc/passwd", "ftp://x",
                         " https://x", "HTTPS://x"})
    EXPECT_FALSE(shell::may_open_externally(no)) << no;
}

TEST(StatusLabelsTest, TrayAndMenuShowTheStatusAndTheirToggle) {
  // One row holds what a status shows in both places: the tray's toggle and the menu's have
  // separate texts and enabled flags because they don't always agree.
  struct Row {
    CaptureStatus status;
    const char* line;
    const char* tray_toggle;
    bool tray_enabled;
    const char* menu_toggle;
    bool menu_enabled;
  };
  // Finalizing is the row where the two part: the tray shows the work in progress and is disabled,
  // while the menu already offers to start the next recording. While starting, both are disabled;
  // after an error, both offer a start again.
  const Row rows[] = {
      {CaptureStatus::Idle, "Status: Leerlauf", "Aufnahme starten", true, "Aufnahme starten", true},
      {CaptureStatus::Starting, "Status: Aufnahme startet", "Aufnahme startet...", false, "Aufnahme startet...", false},
      {CaptureStatus::Recording, "Status: Aufnahme läuft", "Aufnahme stoppen", true, "Aufnahme stoppen", true},
      {CaptureStatus::Finalizing, "Status: Mitschrift wird abgeschlossen", "Mitschrift wird abgeschlossen...", false,
       "Aufnahme starten", true},
      {CaptureStatus::Error, "Status: Fehler", "Aufnahme starten", true, "Aufnahme starten", true},
  };
  for (const auto& r : rows) {
    // The rows are UTF-8 literals with umlauts, as in "läuft", so they are decoded explicitly
    // before the comparison.
    EXPECT_EQ(shell::capture_status_label(r.status), QString::fromUtf8(r.line));
    EXPECT_EQ(shell::capture_toggle_label(r.status), QString::fromUtf8(r.tray_toggle));
    EXPECT_EQ(shell::capture_toggle_enabled(r.status), r.tray_enabled);
    EXPECT_EQ(shell::menu_toggle_label(r.status), QString::fromUtf8(r.menu_toggle));
    EXPECT_EQ(shell::menu_toggle_enabled(r.status), r.menu_enabled);
  }
}

}  // namespace
