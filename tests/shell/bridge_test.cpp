// Pages calling the native side: the allowed origin gets answers, every other caller is refused
// before a handler runs.
#include <QDesktopServices>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/capture_control.h"
#include "capture/commands.h"
#include "shell/desktop/scratchpad.h"
#include "shell_env.h"

namespace {

using nlohmann::json;
using shell_test::eval;
using shell_test::Harness;
using shell_test::invoke;
using shell_test::wait_until;
using shell_test::WebServer;

// Serves twice: as the exact answer an idle capture must give, so a field added to or dropped from
// the state fails the comparison, and as the payload of the event a foreign page must not receive.
const json kInitialState = {{"status", "idle"}, {"channelId", nullptr}, {"elapsedMs", nullptr},
                            {"segments", json::array()}, {"error", nullptr}};

using BridgeTest = shell_test::MainPageTest;

// The calls run against one shell and build on each other: consent, then start, then stop. Moving
// one changes what the later ones answer.
TEST_F(BridgeTest, TheAllowedOriginGetsTheAnswersOfAllEightCommands) {
  EXPECT_EQ(invoke(page, "get_capture_state"), json({{"ok", kInitialState}}));
  EXPECT_EQ(invoke(page, "check_microphone_permission"), json({{"ok", "authorized"}}));
  EXPECT_EQ(invoke(page, "get_capture_permission_state"),
            json({{"ok", {{"microphoneGranted", true}, {"systemAudioGranted", false}}}}));
  // No consent to record the system audio yet.
  EXPECT_EQ(invoke(page, "start_capture"), json({{"error", app::kPermissionsMissing}}));
  // Turns systemAudioGranted from false to true, which is what lets the later start_capture with
  // "abc" record instead of answering kPermissionsMissing.
  EXPECT_EQ(invoke(page, "request_capture_permissions"),
            json({{"ok", {{"microphoneGranted", true}, {"systemAudioGranted", true}}}}));
  EXPECT_EQ(invoke(page, "request_microphone_permission"), json({{"ok", true}}));
  // A number where text belongs must be refused with a message naming the argument. If the call
  // succeeded there would be no "error" text, and get<std::string>() would throw on the null.
  EXPECT_EQ(invoke(page, "start_capture", {{"channelId", 7}})["error"].get<std::string>().find("channelId") != std::string::npos,
            true);

  const json started = invoke(page, "start_capture", {{"channelId", "abc"}});
  EXPECT_EQ(started["ok"]["status"], "recording");
  EXPECT_EQ(started["ok"]["channelId"], "abc");
  const json stopped = invoke(page, "stop_capture");
  // With nothing to transcribe both channels may finish before the answer is made.
  EXPECT_THAT(stopped["ok"]["status"], ::testing::AnyOf("finalizing", "idle"));
  EXPECT_EQ(stopped["ok"]["channelId"], "abc");
  // A second stop is an error rather than a repeat of the first answer, whether the first left the
  // capture finalizing or idle.
  EXPECT_EQ(invoke(page, "stop_capture"), json({{"error", "capture not running"}}));

  // A command without a result still answers with "ok", holding null, so a page can tell it from a
  // refusal.
  EXPECT_EQ(invoke(page, "open_scratchpad"), json({{"ok", nullptr}}));
  EXPECT_NE(harness.shell->window(shell::kScratchpadLabel), nullptr);
}

TEST_F(BridgeTest, APageOfAnotherOriginIsRefusedEveryCommandAndGetsNoEvent) {
  WebServer other;
  harness.main()->view()->load(QUrl(other.origin() + "/"));
  // Loading is asynchronous: without this wait the calls below could still run in the old page,
  // whose origin is allowed.
  ASSERT_TRUE(wait_until([&] { return eval(page, "location.origin").toString() == other.origin(); }));
  ASSERT_TRUE(shell_test::wait_for_demo(page));

  // The capture commands come from the program's own table, so a new one is covered without
  // touching this test. The shell's groups are listed by hand, one command for each, so a new
  // group needs an entry here.
  std::vector<std::string> commands;
  for (const auto& command : app::capture_commands()) commands.emplace_back(command.name);
  commands.insert(commands.end(), {"event:listen", "app:version", "window:title", "path:join", "opener:open_url",
                                   "deep_link:get_current", "image:new", "menu:new_menu", "tray:new", "resources:close"});
  for (const auto& command : commands) {
    // The same arguments go to each command, fitting or not. The "not allowed" text is what shows
    // that the origin was refused, as opposed to a handler complaining about its arguments.
    const json answer = invoke(page, command, {{"event", "capture:status"}, {"rid", 1}});
    ASSERT_TRUE(answer.contains("error")) << command << ": " << answer;
    EXPECT_NE(answer["error"].get<std::string>().find("not allowed"), std::string::npos) << answer;
  }
  // The note-taker was never reached.
  EXPECT_EQ(app::get_capture_state(*harness.shell->capture_manager())->status, meeting_capture::CaptureStatus::Idle);
  EXPECT_EQ(harness.shell->window(shell::kScratchpadLabel), nullptr);
  EXPECT_EQ(harness.main()->resources().size(), 0u);  // nor any object group
  // The other direction is closed too: emit_to reports false when the window's current page may
  // not have the event.
  EXPECT_FALSE(harness.shell->emit_to(*harness.main(), "capture:status", kInitialState));
  EXPECT_TRUE(eval(page, "demo.refused").toString().contains("not allowed"));
}

TEST_F(BridgeTest, ACrossOriginFrameIsRefused) {
  WebServer pages(WebServer::Content::TestPages);
  // The listener is installed before the frame is added, so the frame's message cannot arrive
  // unheard. It is stored as a JSON string because the test polls for a non-empty text.
  eval(page, QStringLiteral("window.addEventListener('message', (e) => { window.__probe = JSON.stringify(e.data); });"
                            "const f = document.createElement('iframe'); f.src = '%1/probe.html'; document.body.append(f); true")
                 .arg(pages.origin()));
  QString probe;
  ASSERT_TRUE(wait_until([&] { return !(probe = eval(page, "window.__probe || ''").toString()).isEmpty(); }));
  const json answer = json::parse(probe.toStdString());
  ASSERT_TRUE(answer.contains("error")) << answer;
  // The refusal names the frame's origin, not that of the allowed page around it: the caller is
  // judged by its own frame.
  EXPECT_NE(answer["error"].get<std::string>().find("origin " + pages.origin().toStdString()), std::string::npos);
}

TEST_F(BridgeTest, OnlyAPostWithTheWindowsOwnTokenReachesACommand) {
  // With consent given, start_capture would succeed if it got through. The Idle check at the end
  // therefore proves a refusal, not just missing permissions.
  harness.grant_permissions();
  const QString token = harness.main()->token();
  // A GET (a link, an image, a plain request) is refused outright, even with the right token.
  eval(page, QStringLiteral("window.__get = 'pending'; const x = new XMLHttpRequest();"
                            "x.open('GET', 'brevora-ipc://%1/start_capture');"
                            "x.onload = () => { window.__get = 'loaded'; }; x.onerror = () => { window.__get = 'refused'; };"
                            "x.send(); true")
                 .arg(token));
  ASSERT_TRUE(wait_until([&] { return eval(page, "window.__get").toString() != "pending"; }));
  // The GET fails as a request, so onerror runs and there is no body to read. The forged POST
  // below does load, and its body carries the error.
  EXPECT_EQ(eval(page, "window.__get").toString(), "refused");
  // A token the page made up names no window.
  eval(page, "window.__forged = ''; const y = new XMLHttpRequest();"
             "y.open('POST', 'brevora-ipc://00112233445566778899aabbccddeeff/start_capture');"
             "y.onload = () => { window.__forged = y.responseText; }; y.send(); true");
  ASSERT_TRUE(wait_until([&] { return !eval(page, "window.__forged").toString().isEmpty(); }));
  EXPECT_EQ(eval(page, "window.__forged").toString(), R"({"error":"command start_capture not allowed: unknown window"})");
  EXPECT_EQ(app::get_capture_state(*harness.shell->capture_manager())->status, meeting_capture::CaptureStatus::Idle);
}

// Table of one call per row. A successful row must match its answer exactly; a failing one only
// has to contain the given text.
TEST_F(BridgeTest, TheShellsOwnGroupsAnswerThePage) {
  struct Case {
    std::string command;
    json args;
    json answer;  // the "ok" value, or a part of the "error" text when `fails`
    bool fails = false;
  };
  // Braces follow the JSON library's rules: a list made up of pairs that start with a string is an
  // object, {"main"} is an array of one, and {} is null. In the join row, "../c" takes back "b",
  // so /a/b, ../c and d.txt give /a/c/d.txt.
  const std::vector<Case> cases = {
      {"app:name", {}, "Brevora"},
      {"app:version", {}, "0.1.0"},
      {"app:identifier", {}, "com.brevora.desktop"},
      {"window:title", {}, "Brevora"},
      {"window:inner_size", {}, {{"width", 1280}, {"height", 800}}},
      {"window:get_all_windows", {}, {"main"}},
      {"window:title", {{"label", "nowhere"}}, "window not found: nowhere", true},
      {"window:title", {{"label", 3}}, "invalid args `label`", true},
      {"path:join", {{"paths", {"/a/b", "../c", "d.txt"}}}, "/a/c/d.txt"},
      {"path:basename", {{"path", "/a/b/notes.md"}, {"ext", ".md"}}, "notes"},
      {"path:extname", {{"path", "/a/b/notes.md"}}, "md"},
      {"path:is_absolute", {{"path", "a/b"}}, false},
      {"path:normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"deep_link:get_current", {}, nullptr},
      {"event:emit", {{"event", "bad name!"}}, "invalid event name", true},
      {"path:join", {{"paths", "/a"}}, "invalid args `paths`", true},
  };
  harness.main()->show();
  ASSERT_TRUE(wait_until([&] { return harness.main()->isVisible(); }));
  for (const auto& c : cases) {
    const json answer = invoke(page, c.command, c.args);
    // value() falls back to an empty string, so a command that succeeds against expectation fails
    // the search instead of throwing.
    if (c.fails)
      EXPECT_NE(answer.value("error", "").find(c.answer.get<std::string>()), std::string::npos) << c.command << " " << answer;
    else
      EXPECT_EQ(answer, json({{"ok", c.answer}})) << c.command;
  }
  // Kept out of the table's literal answers because the expected path depends on this shell's data
  // folder.
  EXPECT_EQ(invoke(page, "path:resolve_directory", {{"directory", "appData"}, {"path", "models"}})["ok"],
            (harness.shell->app_data_dir() / "models").string());
}

// Stands in for the desktop's handler and keeps the addresses in the order they came.
// QDesktopServices calls the slot by its name, hence Q_OBJECT and the moc include at the end.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened.append(url); }
};

TEST_F(BridgeTest, ExternalAddressesGoToTheDefaultHandlerOnlyWithAnAllowedPrefix) {
  UrlSink sink;
  // The schemes that must be refused are caught as well, so one let through would land in the sink
  // and upset the count below.
  for (const char* scheme : {"https", "http", "mailto", "tel", "javascript", "file"})
    QDesktopServices::setUrlHandler(scheme, &sink, "open");
  for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "https://", "mailto:", "HTTPS://x"})
    EXPECT_TRUE(invoke(page, "opener:open_url", {{"url", refused}}).contains("error")) << refused;
  EXPECT_EQ(invoke(page, "opener:open_url", {{"url", "mailto:team@example.org"}}), json({{"ok", nullptr}}));

  // A click on a "_blank" link is cancelled in the page and handed over instead.
  const QString before = page->url().toString();
  eval(page, "document.querySelector('#links a').click(); true");
  // Two are the mailto address and the clicked link, which also shows that none of the refused
  // addresses was opened.
  ASSERT_TRUE(wait_until([&] { return sink.opened.size() == 2; }));
  EXPECT_EQ(sink.opened.at(1), QUrl("https://example.org/hilfe"));
  EXPECT_EQ(page->url().toString(), before);
  // The handlers are registered for the whole process, while the sink lives only as long as this
  // test.
  for (const char* scheme : {"https", "http", "mailto", "tel", "javascript", "file"}) QDesktopServices::unsetUrlHandler(scheme);
}

}  // namespace

#include "bridge_test.moc"
