// What a page, or a launch, can throw at the application: it answers and stays alive, and data
// arrives as data.
#include <QProcess>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_env.h"

namespace {

using nlohmann::json;
using shell_test::eval;
using shell_test::invoke;
using shell_test::wait_until;

class HostileInputTest : public shell_test::MainPageTest {
 protected:
  // Keeps every `event` the page receives, in order, as JSON text of {payload, own, plain}.
  void record(const std::string& event) {
    eval(page, QStringLiteral("window.__got = window.__got || {}; window.__got[%1] = [];"
                              "window.brevora.listen(%1, (e) => { const p = e.payload;"
                              "  window.__got[%1].push(JSON.stringify({ payload: p,"
                              "    own: p && typeof p === 'object' ? Object.getOwnPropertyNames(p).sort() : null,"
                              "    plain: p && typeof p === 'object' ? Object.getPrototypeOf(p) === Object.prototype : null })); });"
                              "true")
                   .arg(QString::fromStdString(json(event).dump())));
    // The listener is registered once event:listen has answered.
    invoke(page, "app:version");
  }
  json received(const std::string& event) {
    const auto text = eval(page, QStringLiteral("JSON.stringify(window.__got[%1])").arg(QString::fromStdString(json(event).dump())));
    json all = json::array();
    for (const auto& one : json::parse(text.toString().toStdString())) all.push_back(json::parse(one.get<std::string>()));
    return all;
  }
};

TEST_F(HostileInputTest, DeeplyNestedArgumentsAreRefusedPastTheLimit) {
  record("test:deep");
  // Built as text in the page and posted directly: the page's own JSON.stringify gives up long
  // before a hostile depth.
  const QString endpoint = QStringLiteral("brevora-ipc://%1/event:emit_to").arg(harness.main()->token());
  const auto post = [&](int payload_depth) {
    eval(page, QStringLiteral("window.__deep = null;"
                              "{ const r = new XMLHttpRequest(); r.open('POST', %1);"
                              "  const args = '{\"target\":\"main\",\"event\":\"test:deep\",\"payload\":' +"
                              "    '['.repeat(%2) + '7' + ']'.repeat(%2) + '}';"
                              "  r.setRequestHeader('X-Brevora-Args', encodeURIComponent(args));"
                              "  r.onload = () => { window.__deep = r.responseText; }; r.send(); } true")
                   .arg(QString::fromStdString(json(endpoint.toStdString()).dump()))
                   .arg(payload_depth));
    QString answer;
    wait_until([&] { return !(answer = eval(page, "window.__deep").toString()).isEmpty(); });
    return answer.isEmpty() ? json{{"error", "no answer"}} : json::parse(answer.toStdString());
  };
  // The arguments object is one level: 511 in the payload make 512.
  EXPECT_EQ(post(511), json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return received("test:deep").size() == 1; }));
  EXPECT_EQ(eval(page, "(() => { let p = JSON.parse(window.__got['test:deep'][0]).payload, d = 0;"
                       " while (Array.isArray(p)) { p = p[0]; ++d; } return d * 10 + p; })()").toInt(), 511 * 10 + 7);

  const json refused = {{"error", "invalid args for command event:emit_to: nested deeper than 512 levels"}};
  EXPECT_EQ(post(512), refused);
  EXPECT_EQ(post(100000), refused);
  // Alive and answering; nothing more was delivered.
  EXPECT_EQ(invoke(page, "app:version"), json({{"ok", "0.1.0"}}));
  EXPECT_EQ(received("test:deep").size(), 1u);
}

TEST_F(HostileInputTest, PayloadKeysArriveAsOwnPropertiesOfPlainData) {
  record("test:keys");
  const json payload = {{"__proto__", {{"polluted", true}}},
                        {"constructor", "c"},
                        {"line\u2028separator", "a\u2028b\u2029c"},
                        {"</script>", "</script><script>window.__hacked = 1</script>"}};
  const json own = {"</script>", "__proto__", "constructor", "line\u2028separator"};

  // From the native side, and from a page through event:emit (built with JSON.parse, so the
  // page's own object has "__proto__" as an own key too).
  harness.shell->emit_to(*harness.main(), "test:keys", payload);
  eval(page, QStringLiteral("window.brevora.emit('test:keys', JSON.parse(%1)); true")
                 .arg(QString::fromStdString(json(payload.dump()).dump())));
  ASSERT_TRUE(wait_until([&] { return received("test:keys").size() == 2; }));
  for (const auto& got : received("test:keys")) {
    EXPECT_EQ(got["own"], own);
    EXPECT_EQ(got["plain"], true);
    EXPECT_EQ(got["payload"], payload);
  }
  EXPECT_FALSE(eval(page, "window.__hacked === 1 || ({}).polluted === true").toBool());
}

// `brevora` run as a program, the way a user or a desktop launcher does.
struct Launch {
  int exit_code;
  QString out;
  QString err;
};
Launch launch(const QStringList& arguments, const QProcessEnvironment& environment) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(BREVORA_EXECUTABLE, arguments);
  EXPECT_TRUE(process.waitForFinished(30000));
  return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

TEST(CommandLineTest, UsageUnknownOptionsAndNoDisplay) {
  QTemporaryDir runtime;  // no instance runs there
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_RUNTIME_DIR", runtime.path());
  QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  for (const QString help : {"--help", "-h"}) {
    const auto run = launch({help, "brevora://meeting/1"}, environment);
    EXPECT_EQ(run.exit_code, 0) << help.toStdString();
    EXPECT_TRUE(run.out.startsWith("Usage: brevora")) << run.out.toStdString();
  }
  for (const QStringList& arguments : {QStringList{"--bogus"}, QStringList{"brevora://x", "-x"}, QStringList{"-platform"}}) {
    const auto run = launch(arguments, environment);
    EXPECT_EQ(run.exit_code, 2) << arguments.join(' ').toStdString();
    EXPECT_TRUE(run.err.startsWith("brevora: ")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("Usage: brevora")) << run.err.toStdString();
  }
  EXPECT_TRUE(launch({"--bogus"}, environment).err.startsWith("brevora: unknown option --bogus\n"));
  EXPECT_TRUE(launch({"--toggle-capture", "--quit"}, environment).err.startsWith("brevora: one request at a time: --quit\n"));
  // A quit where none runs starts nothing.
  const auto quit = launch({"--quit"}, environment);
  EXPECT_EQ(quit.exit_code, 0);
  EXPECT_EQ(quit.err, "");
  EXPECT_FALSE(QFile::exists(runtime.filePath(QString(shell::kIdentifier) + "/instance.sock")));
  EXPECT_EQ(launch({"--version"}, environment).out, "Brevora 0.1.0\n");

  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(variable);
  const auto headless = launch({"brevora://meeting/1"}, environment);
  EXPECT_EQ(headless.exit_code, 1);
  EXPECT_EQ(headless.err, "brevora: no display: set DISPLAY or WAYLAND_DISPLAY\n");
}

}  // namespace
