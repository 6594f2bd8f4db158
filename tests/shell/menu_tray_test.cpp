// The application menu and the tray: status lines and toggles through a whole capture, a failed
// start, Force Reload and Log Out.
#include <latch>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "capture/capture_manager.h"
#include "capture/kept_audio.h"
#include "shell/desktop/scratchpad.h"
#include "shell/desktop/tray.h"
#include "shell_env.h"

namespace {

using nlohmann::json;
using shell_test::eval;
using shell_test::Harness;
using shell_test::wait_until;
using shell_test::WebServer;

// What one pair of status items showed, in order of change.
struct Shown {
  QString status;
  QString toggle;
  // Belongs to the toggle item; whether the status item is enabled is not recorded.
  bool enabled;
  bool operator==(const Shown&) const = default;
};

// Lets gtest print a state in failure messages, also inside a vector through PrintToString;
// `enabled` shows as 1 or 0.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << '{' << s.status.toStdString() << " | " << s.toggle.toStdString() << " | " << s.enabled << '}';
}

// Follows one pair of items by their `changed` signals. now() reads the items live, while seen()
// is the history, in which a state is kept only if it differs from the one before.
class StatusRecorder {
 public:
  // The state at construction is not stored: seen() stays empty until the first change.
  explicit StatusRecorder(const shell::StatusItems& items) : items_(items) {
    for (auto* action : {items.status.data(), items.toggle.data()})
      QObject::connect(action, &QAction::changed, [this] { record(); });
  }
  Shown now() const { return {items_.status->text(), items_.toggle->text(), items_.toggle->isEnabled()}; }
  const std::vector<Shown>& seen() const { return seen_; }

 private:
  // `changed` carries no values and is emitted for each property, so both items are read again
  // each time. A state caught between two setters can therefore be in the history, which is why
  // tests look for an order with in_order() and not for an exact list.
  void record() {
    if (seen_.empty() || !(seen_.back() == now())) seen_.push_back(now());
  }
  shell::StatusItems items_;
  std::vector<Shown> seen_;
};

// Whether `expected` appears in `seen` in this order (other states may come between).
bool in_order(const std::vector<Shown>& seen, const std::vector<Shown>& expected) {
  // The search goes on from the last match and never back. With seen {A, X, B}, expected {A, B} is
  // found, but {B, A} is not, since no A follows B. A match is not stepped over, so neighbours in
  // `expected` should differ to mean two entries.
  auto it = seen.begin();
  for (const auto& want : expected) {
    it = std::find(it, seen.end(), want);
    if (it == seen.end()) return false;
  }
  return true;
}

// Looks only at the menu's direct actions, not into submenus. The tests use the result unchecked,
// so the id has to exist.
QAction* item(QMenu* menu, const char* id) {
  for (auto* action : menu->actions())
    if (action->objectName() == id) return action;
  return nullptr;
}

class MenuTrayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness.start()); }
  QSystemTrayIcon* tray() { return harness.shell->findChild<QSystemTrayIcon*>(shell::tray::kTrayId); }
  // Titles are compared with their mnemonic mark: the File menu is found as "&File", not "File".
  QMenu* menu(const QString& title) {
    for (const auto& m : harness.shell->app_menus)
      if (m->title() == title) return m.get();
    return nullptr;
  }

  // Declared before the harness, which takes its origin: members are built in this order and
  // destroyed in reverse, so the server outlives the harness.
  WebServer server;
  Harness harness{server.origin()};
};

TEST_F(MenuTrayTest, TheMenusAndTheTrayAreBuiltAsTheUserSeesThem) {
  QStringList titles;
  for (const auto& m : harness.shell->app_menus) titles << m->title();
  EXPECT_EQ(titles, QStringList({"&File", "&Edit", "&View", "&Window", "&Help", "Notetaker", "Troubleshoot"}));

  QStringList notetaker;
  for (auto* action : menu("Notetaker")->actions()) notetaker << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(notetaker, QStringList({"Status: Leerlauf", "-", "Aufnahme starten", "Scratchpad öffnen", "Audio behalten",
                                     "-", "Brevora beenden"}));
  EXPECT_FALSE(item(menu("Notetaker"), "notetaker-status")->isEnabled());
  // "Audio behalten" is a choice kept beside the consent, off until the user turns it on.
  auto* keep = item(menu("Notetaker"), "notetaker-keep-audio");
  // trigger() flips the check mark only of a checkable action, so the steps below rest on this.
  ASSERT_TRUE(keep->isCheckable());
  EXPECT_FALSE(keep->isChecked());
  keep->trigger();
  EXPECT_TRUE(app::keep_audio(harness.shell->app_data_dir()));
  keep->trigger();
  EXPECT_FALSE(app::keep_audio(harness.shell->app_data_dir()));
  EXPECT_EQ(item(menu("Troubleshoot"), "force-reload")->shortcut(), QKeySequence("Ctrl+R"));
  EXPECT_EQ(item(menu("Troubleshoot"), "logout")->shortcut(), QKeySequence("Ctrl+Shift+L"));

  ASSERT_NE(tray(), nullptr);
  EXPECT_EQ(tray()->toolTip(), "Brevora");
  QStringList tray_items;
  for (auto* action : tray()->contextMenu()->actions()) tray_items << (action->isSeparator() ? "-" : action->text());
  // The order matters beyond this test: the others start a capture with actions().at(2), which is
  // the toggle after the status line and the separator.
  EXPECT_EQ(tray_items, QStringList({"Status: Leerlauf", "-", "Aufnahme starten", "Scratchpad öffnen", "-", "Brevora beenden"}));
  // The tray host on the test display embeds the icon.
  EXPECT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  EXPECT_TRUE(tray()->isVisible());
  EXPECT_FALSE(tray()->icon().isNull());  // the application's window icon
}

TEST_F(MenuTrayTest, TheTogglesDriveACaptureAndFollowItsStatus) {
  harness.grant_permissions();
  // Without the latch "starting" could be over before it is polled. The hook has to run on another
  // thread than the test, which goes on to check the items and only then counts down.
  std::latch release(1);
  harness.before_pipeline = [&] { release.wait(); };  // holds the start in "starting"
  // Both recorders are connected before the trigger, so that no change of this capture is missed.
  StatusRecorder in_tray(*harness.shell->tray_items);
  StatusRecorder in_menu(*harness.shell->menu_items);

  tray()->contextMenu()->actions().at(2)->trigger();  // "Aufnahme starten" in the tray
  const Shown tray_starting{"Status: Aufnahme startet", "Aufnahme startet...", false};
  ASSERT_TRUE(wait_until([&] { return in_tray.now() == tray_starting; })) << in_tray.now();
  // Read without a wait: once the tray shows the start, the menu has to show it as well.
  EXPECT_EQ(in_menu.now(), (Shown{"Status: Aufnahme startet", "Aufnahme startet...", false}));
  release.count_down();
  const Shown recording{"Status: Aufnahme läuft", "Aufnahme stoppen", true};
  ASSERT_TRUE(wait_until([&] { return in_tray.now() == recording && in_menu.now() == recording; }));

  // Stopped from the application menu: the same capture.
  item(menu("Notetaker"), "notetaker-toggle-capture")->trigger();
  const Shown idle{"Status: Leerlauf", "Aufnahme starten", true};
  ASSERT_TRUE(wait_until([&] { return in_tray.now() == idle && in_menu.now() == idle; }));
  // The closing state may pass between two polls, so it is looked for in the history and not
  // waited for.
  EXPECT_TRUE(in_order(in_tray.seen(), {tray_starting, recording,
                                        {"Status: Mitschrift wird abgeschlossen", "Mitschrift wird abgeschlossen...", false},
                                        idle}))
      << ::testing::PrintToString(in_tray.seen());
  // The menu's toggle differs from the tray's while the transcript is finished: it already offers
  // the next start and is enabled, where the tray's is disabled and names the work in progress.
  EXPECT_TRUE(in_order(in_menu.seen(), {recording, {"Status: Mitschrift wird abgeschlossen", "Aufnahme starten", true}, idle}))
      << ::testing::PrintToString(in_menu.seen());
}

TEST_F(MenuTrayTest, AFailedStartShowsTheErrorAndCanBeRetried) {
  StatusRecorder in_tray(*harness.shell->tray_items);
  // The toggle is enabled and offers a start again, so the same tray item serves for the retry
  // below.
  const Shown failed{"Status: Fehler", "Aufnahme starten", true};
  tray()->contextMenu()->actions().at(2)->trigger();  // no consent to record the system audio
  ASSERT_TRUE(wait_until([&] { return in_tray.now() == failed; }));
  EXPECT_EQ(item(menu("Notetaker"), "notetaker-status")->text(), "Status: Fehler");

  harness.grant_permissions();
  tray()->contextMenu()->actions().at(2)->trigger();
  ASSERT_TRUE(wait_until([&] { return in_tray.now().status == "Status: Aufnahme läuft"; }));
}

TEST_F(MenuTrayTest, ForceReloadLoadsTheRootWithTheTimeFromAnyWindow) {
  ASSERT_TRUE(shell::scratchpad::open(*harness.shell));
  auto* pad = harness.shell->window(shell::kScratchpadLabel);
  // A shortcut is matched against the active window, so the key press has to wait until the
  // Scratchpad is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(pad));
  // A path and a fragment away from the root, so that a plain reload of the current address could
  // not pass for the expected result.
  harness.main()->view()->load(QUrl(server.origin() + "/login#x"));
  ASSERT_TRUE(wait_until([&] { return harness.main()->page()->url().path() == "/login"; }));
  harness.main()->close();  // a hidden main window is reloaded all the same, and stays hidden

  const auto before = QDateTime::currentMSecsSinceEpoch();
  QTest::keyClick(pad, Qt::Key_R, Qt::ControlModifier);  // pressed in the Scratchpad
  // The anchors leave no room for the old path or fragment. Thirteen digits are milliseconds since
  // the epoch, as currentMSecsSinceEpoch() gives them; a time in seconds would have ten and not
  // match.
  const QRegularExpression reload("^" + QRegularExpression::escape(server.origin()) + "/\\?_reload=(\\d{13})$");
  QRegularExpressionMatch match;
  // The match is assigned inside the predicate so that the captured time is still there after the
  // wait.
  ASSERT_TRUE(wait_until([&] { return (match = reload.match(harness.main()->page()->url().toString())).hasMatch(); }))
      << harness.main()->page()->url().toString().toStdString();
  // The time in the address has to lie between the key press and now, so it was made for this
  // reload.
  EXPECT_GE(match.captured(1).toLongLong(), before);
  EXPECT_LE(match.captured(1).toLongLong(), QDateTime::currentMSecsSinceEpoch());
  EXPECT_FALSE(harness.main()->isVisible());
}

TEST_F(MenuTrayTest, LogOutEmptiesEveryKindOfStoredDataAndShowsTheLoginPage) {
  auto* page = harness.main()->page();
  // The script ends with `true` at once while its async part is still running; `__stored` is set
  // last and tells when everything is written. The database is closed after opening, because an
  // open connection would block its deletion.
  const QString store = QStringLiteral(R"(
    window.__stored = false;
    document.cookie = "session=secret; max-age=3600";
    localStorage.setItem("token", "t");
    sessionStorage.setItem("draft", "d");
    (async () => {
      await new Promise((done) => { const r = indexedDB.open("notes"); r.onupgradeneeded = () => r.result.createObjectStore("n"); r.onsuccess = () => { r.result.close(); done(); }; });
      const cache = await caches.open("assets"); await cache.put("/x", new Response("x"));
      await fetch("/style.css?probe");
      window.__stored = true;
    })(); true)");
  // What is stored, kind by kind; the HTTP cache answers "only-if-cached" requests only with what it has
  // (a query of its own: the pages load the plain style sheet again).
  const QString probe = QStringLiteral(R"(
    window.__probe = null;
    (async () => {
      const cached = await fetch("/style.css?probe", { cache: "only-if-cached", mode: "same-origin" }).then((r) => r.ok, () => false);
      window.__probe = JSON.stringify({
        cookies: document.cookie, local: localStorage.length, session: sessionStorage.length,
        indexedDB: (await indexedDB.databases()).length, caches: (await caches.keys()).length, httpCache: cached });
    })(); true)");
  // The script's result cannot carry what the async part finds, so the answer is left in `__probe`
  // and polled. The script first sets it to null, which keeps the answer of an earlier call from
  // being read again. On a timeout the result is a null json, equal to neither expected object.
  const auto read_probe = [&] {
    eval(page, probe);
    QString text;
    wait_until([&] { return !(text = eval(page, "window.__probe || ''").toString()).isEmpty(); });
    return text.isEmpty() ? json() : json::parse(text.toStdString());
  };

  eval(page, store);
  ASSERT_TRUE(wait_until([&] { return eval(page, "window.__stored").toBool(); }));
  // The control: each kind is shown to be filled first, so the zeros after the logout mean removed
  // and not never stored.
  EXPECT_EQ(read_probe(), json({{"cookies", "session=secret"}, {"local", 1}, {"session", 1}, {"indexedDB", 1}, {"caches", 1},
                                {"httpCache", true}}));

  item(menu("Troubleshoot"), "logout")->trigger();
  ASSERT_TRUE(wait_until([&] { return page->url() == QUrl(server.origin() + "/login"); }));
  // The probe needs a loaded page. The login page has the same origin as the one that stored the
  // data, so anything left over would be visible to it.
  ASSERT_TRUE(shell_test::wait_for_demo(page));
  EXPECT_EQ(read_probe(), json({{"cookies", ""}, {"local", 0}, {"session", 0}, {"indexedDB", 0}, {"caches", 0},
                                {"httpCache", false}}));
}

}  // namespace
