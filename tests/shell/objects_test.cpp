// Native objects the page creates: images, menus, tray icons; owned by the page session that
// made them and reachable by no other page.
#include <filesystem>

#include <QBuffer>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "shell/commands/shell_objects.h"
#include "shell_env.h"

namespace {

using nlohmann::json;
using shell_test::eval;
using shell_test::Harness;
using shell_test::wait_until;
using shell_test::WebServer;

// Encodes a one-coloured image as PNG in memory and returns the file as a JSON list of numbers,
// the form image:from_bytes takes. The bytes go through unsigned char because a list of bytes runs
// from 0 to 255: the first byte of a PNG, 0x89, has to become 137 and not -119.
json png_bytes(int width, int height) {
  QImage image(width, height, QImage::Format_RGBA8888);
  image.fill(QColor(10, 20, 30, 255));
  QByteArray png;
  QBuffer buffer(&png);
  image.save(&buffer, "PNG");
  return json(std::vector<unsigned char>(png.begin(), png.end()));
}

// Drives the object commands as a page would and compares the result with the native side. call()
// returns the raw answer, ok() and error() unwrap its two forms, and object() looks up a resource
// id in the main window's table to reach the Qt object behind it. listen() and heard() cover the
// way back, from native events to the page.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness.start()); }
  QWebEnginePage* page() { return harness.main()->page(); }
  json call(const std::string& command, const json& args = json::object()) { return shell_test::invoke(page(), command, args); }
  // The value of a call that must succeed.
  json ok(const std::string& command, const json& args = json::object()) {
    // A failure is reported but does not end the test, as a function with a return value cannot
    // use ASSERT; the caller then goes on with a null value.
    const json answer = call(command, args);
    EXPECT_TRUE(answer.contains("ok")) << command << " " << args << " → " << answer;
    return answer.value("ok", json());
  }
  // "(none)" stands for a call that succeeded, so a search for the expected message fails instead
  // of throwing.
  std::string error(const std::string& command, const json& args) { return call(command, args).value("error", std::string("(none)")); }
  // Events of one name the page has heard since it started listening.
  void listen(const char* event) {
    // The list is emptied and a listener added, so call this once per event: a second listener
    // would push each payload twice. The name is put between single quotes as it is and must not
    // contain one.
    eval(page(), QStringLiteral("window.__heard = window.__heard || {}; window.__heard['%1'] = [];"
                                "brevora.listen('%1', (e) => window.__heard['%1'].push(e.payload)); true").arg(event));
    // The predicate is never true, which makes this a plain wait of 300 ms: the registration is
    // still under way when eval() returns, and an event sent before it is done would be lost.
    wait_until([] { return false; }, 300);
  }
  // The payloads travel as JSON text and are parsed here. listen() has to come first: without a
  // list there is no text to parse, and the parser throws.
  json heard(const char* event) {
    return json::parse(eval(page(), QStringLiteral("JSON.stringify(window.__heard['%1'])").arg(event)).toString().toStdString());
  }
  template <typename T>
  T* object(std::uint64_t rid) {
    // Takes the same {"rid": n} form a command's arguments have. An unknown id gives null;
    // otherwise the pointer is borrowed from the table, so it must not be used once the resource
    // is closed.
    auto found = harness.main()->resources().get<T>(json{{"rid", rid}});
    return found ? *found : nullptr;
  }

  WebServer server;
  Harness harness{server.origin()};
};

TEST_F(ObjectsTest, ImagesFromPixelsBytesAndTheApplicationsOwnFiles) {
  // Two pixels of four bytes, 2 * 1 * 4 = 8: an opaque red and a half-transparent blue. The alpha
  // of 128 has to come back unchanged too.
  const json pixels = {255, 0, 0, 255, 0, 0, 255, 128};
  const auto rid = ok("image:new", {{"rgba", pixels}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(ok("image:size", {{"rid", rid}}), json({{"width", 2}, {"height", 1}}));
  EXPECT_EQ(ok("image:rgba", {{"rid", rid}}), pixels);

  const auto decoded = ok("image:from_bytes", {{"bytes", png_bytes(3, 2)}});
  EXPECT_EQ(ok("image:size", {{"rid", decoded}}), json({{"width", 3}, {"height", 2}}));
  // 3 * 2 pixels with 4 bytes each: decoded images are handed out as RGBA, whatever the file held.
  EXPECT_EQ(ok("image:rgba", {{"rid", decoded}}).size(), 24u);

  const auto data = harness.shell->app_data_dir();
  QImage(4, 4, QImage::Format_RGBA8888).save(QString::fromStdString((data / "icon.png").string()));
  const auto from_file = ok("image:from_path", {{"path", (data / "icon.png").string()}});
  EXPECT_EQ(ok("image:size", {{"rid", from_file}}), json({{"width", 4}, {"height", 4}}));

  // Outside the data directory, also by "..", by a link, or relative: refused before any read.
  std::filesystem::create_symlink("/etc", data / "etc-link");
  // "/etc/hostname" is no image and "x.png" was not created here, so a read would give another
  // error; "path not allowed" shows that the path is judged first.
  for (const auto& path : {std::string("/etc/hostname"), (data / ".." / "x.png").string(), (data / "etc-link" / "hostname").string(),
                           std::string("icon.png")})
    EXPECT_NE(error("image:from_path", {{"path", path}}).find("path not allowed"), std::string::npos) << path;

  struct Bad {
    const char* command;
    json args;
    const char* message;
  };
  // Each entry breaks one rule: 3 bytes where a 1 by 1 image needs 4; 256, one more than a byte
  // holds; a width of 0, for which the empty list would have the right length, so the size has to
  // be checked by itself; bytes that do not decode; and an id that was never given out. `message`
  // is only a part of the full error text.
  const std::vector<Bad> bad = {
      {"image:new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, "rgba holds 3 bytes"},
      {"image:new", {{"rgba", {256, 0, 0, 0}}, {"width", 1}, {"height", 1}}, "expected a list of bytes"},
      {"image:new", {{"rgba", json::array()}, {"width", 0}, {"height", 1}}, "positive whole numbers"},
      {"image:from_bytes", {{"bytes", {1, 2, 3, 4}}}, "not an image"},
      {"image:size", {{"rid", 999}}, "unknown resource id 999"},
  };
  for (const auto& b : bad) EXPECT_NE(error(b.command, b.args).find(b.message), std::string::npos) << b.command << " " << b.args;
  // One each from image:new, image:from_bytes and image:from_path.
  EXPECT_EQ(harness.main()->resources().size(), 3u);  // the refusals made nothing
}

TEST_F(ObjectsTest, MenusAreBuiltChangedAndTellThePageWhatWasChosen) {
  listen("menu:event");
  const auto menu = ok("menu:new_menu", {{"id", "page-menu"}});
  const auto save = ok("menu:new_item", {{"id", "save"}, {"text", "Speichern"}, {"accelerator", "CmdOrCtrl+S"}});
  const auto autosave = ok("menu:new_check_item", {{"id", "autosave"}, {"text", "Automatisch"}, {"checked", true}});
  const auto more = ok("menu:new_submenu", {{"id", "more"}, {"text", "Mehr"}});
  const auto copy = ok("menu:new_predefined", {{"item", "copy"}});
  const auto line = ok("menu:new_separator");
  const auto icon = ok("image:new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}});
  const auto pin = ok("menu:new_icon_item", {{"id", "pin"}, {"text", "Anheften"}, {"icon", icon}});
  // Append gives save, autosave, line, more; prepend puts copy before them; insert at position 1,
  // counted from 0, puts pin right after copy. That makes save number 2, the index used on the
  // live menu below.
  ok("menu:append", {{"rid", menu}, {"items", {save, autosave, line, more}}});
  ok("menu:prepend", {{"rid", menu}, {"items", {copy}}});
  ok("menu:insert", {{"rid", menu}, {"items", {pin}}, {"position", 1}});
  // The submenu is filled after it was added to the menu. Its item does not count among the six
  // entries of the menu itself.
  ok("menu:append", {{"rid", more}, {"items", {ok("menu:new_item", {{"id", "deep"}, {"text", "Tief"}})}}});

  QMenu* live = object<shell::MenuResource>(menu)->menu.get();
  QStringList texts;
  for (auto* action : live->actions()) texts << (action->isSeparator() ? "-" : action->text());
  // "Copy" was never given as a text: the predefined item brings its own.
  EXPECT_EQ(texts, QStringList({"Copy", "Anheften", "Speichern", "Automatisch", "-", "Mehr"}));
  // "CmdOrCtrl" stands for Ctrl here.
  EXPECT_EQ(live->actions().at(2)->shortcut(), QKeySequence("Ctrl+S"));
  EXPECT_FALSE(live->actions().at(1)->icon().isNull());

  const json items = ok("menu:items", {{"rid", menu}});
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[2], json({{"rid", save}, {"id", "save"}, {"text", "Speichern"}}));
  // Items are found by their own id and answered with the resource id from their creation, not a
  // new one. An id the menu does not have is a successful null, not an error.
  EXPECT_EQ(ok("menu:get", {{"rid", menu}, {"id", "autosave"}}), autosave);
  EXPECT_EQ(ok("menu:get", {{"rid", menu}, {"id", "nothing"}}), nullptr);

  // The items already sit in the menu when they are changed, so the live actions have to follow
  // without being added again.
  ok("menu:set_text", {{"rid", save}, {"text", "Sichern"}});
  ok("menu:set_enabled", {{"rid", more}, {"enabled", false}});
  ok("menu:set_checked", {{"rid", autosave}, {"checked", false}});
  ok("menu:set_accelerator", {{"rid", save}, {"accelerator", "Ctrl+Shift+S"}});
  EXPECT_EQ(live->actions().at(2)->text(), "Sichern");
  EXPECT_EQ(ok("menu:text", {{"rid", save}}), "Sichern");
  EXPECT_EQ(ok("menu:is_enabled", {{"rid", more}}), false);
  EXPECT_EQ(ok("menu:is_checked", {{"rid", autosave}}), false);
  EXPECT_EQ(live->actions().at(2)->shortcut(), QKeySequence("Ctrl+Shift+S"));
  EXPECT_NE(error("menu:is_checked", {{"rid", save}}).find("not a check item"), std::string::npos);
  EXPECT_NE(error("menu:set_accelerator", {{"rid", save}, {"accelerator", "Ctrl+Nonsense"}}).find("invalid accelerator"), std::string::npos);
  // A resource id alone is not enough, its kind is checked on both sides: first an image in the
  // place of the menu, then an image in the place of an item.
  EXPECT_NE(error("menu:append", {{"rid", icon}, {"items", {save}}}).find("is a image, not a menu"), std::string::npos);
  EXPECT_NE(error("menu:append", {{"rid", menu}, {"items", {icon}}}).find("not a menu item"), std::string::npos);

  // Stands for the user's choice. The event names the item by its id, so the new text "Sichern"
  // makes no difference to the page.
  live->actions().at(2)->trigger();
  ASSERT_TRUE(wait_until([&] { return heard("menu:event").size() == 1; }));
  EXPECT_EQ(heard("menu:event")[0], json({{"id", "save"}}));

  // The answer arrives while the menu is still open, so the popup does not hold up the command;
  // the test then closes the menu itself.
  ok("menu:popup", {{"rid", menu}, {"at", {{"x", 40}, {"y", 40}}}});
  EXPECT_TRUE(wait_until([&] { return live->isVisible(); }));
  live->hide();
  ok("menu:remove", {{"rid", menu}, {"item", save}});
  EXPECT_EQ(ok("menu:items", {{"rid", menu}}).size(), 5u);
}

TEST_F(ObjectsTest, TrayIconsOfThePageAreFoundByIdAndReportClicks) {
  listen("tray:event");
  ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  const auto icon = ok("image:from_bytes", {{"bytes", png_bytes(16, 16)}});
  const auto menu = ok("menu:new_menu");
  ok("menu:append", {{"rid", menu}, {"items", {ok("menu:new_item", {{"id", "x"}, {"text", "Eintrag"}})}}});
  const auto tray = ok("tray:new", {{"id", "page-tray"}, {"icon", icon}, {"tooltip", "Seite"}, {"menu", menu},
                                    {"menuOnLeftClick", false}});
  auto* live = object<shell::TrayResource>(tray);
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->icon->isVisible());
  EXPECT_EQ(live->icon->toolTip(), "Seite");
  // The tray shows the very QMenu of the page's menu resource, not a copy.
  EXPECT_EQ(live->icon->contextMenu(), object<shell::MenuResource>(menu)->menu.get());

  EXPECT_EQ(ok("tray:get_by_id", {{"id", "page-tray"}}), tray);
  EXPECT_EQ(ok("tray:get_by_id", {{"id", "main-tray"}}), nullptr);  // the application's own is not the page's
  EXPECT_NE(error("tray:new", {{"id", "page-tray"}}).find("exists already"), std::string::npos);
  ok("tray:set_tooltip", {{"rid", tray}, {"tooltip", "Neu"}});
  ok("tray:set_icon_with_as_template", {{"rid", tray}, {"icon", icon}, {"asTemplate", true}});
  // For this call and the next two only a successful answer is required; their effect is not
  // looked at.
  ok("tray:set_temp_dir_path", {{"rid", tray}, {"path", "/tmp/brevora-icons"}});
  ok("tray:set_show_menu_on_left_click", {{"rid", tray}, {"onLeft", false}});
  ok("tray:set_title", {{"rid", tray}, {"title", "Titel"}});
  // A null menu takes the menu off the icon, in contrast to leaving the argument out.
  ok("tray:set_menu", {{"rid", tray}, {"menu", nullptr}});
  EXPECT_EQ(live->icon->toolTip(), "Neu");
  EXPECT_TRUE(live->icon_as_template);
  EXPECT_EQ(live->icon->contextMenu(), nullptr);
  EXPECT_NE(error("tray:set_temp_dir_path", {{"rid", tray}, {"path", "relative"}}).find("absolute"), std::string::npos);

  // The signal is emitted by hand in place of a real click on the tray; the page gets the
  // activation reason by its name.
  Q_EMIT live->icon->activated(QSystemTrayIcon::DoubleClick);
  ASSERT_TRUE(wait_until([&] { return heard("tray:event").size() == 1; }));
  EXPECT_EQ(heard("tray:event")[0], json({{"id", "page-tray"}, {"type", "DoubleClick"}}));

  ok("tray:set_visible", {{"rid", tray}, {"visible", false}});
  EXPECT_FALSE(live->icon->isVisible());
  ok("tray:remove_by_id", {{"id", "page-tray"}});
  EXPECT_EQ(ok("tray:get_by_id", {{"id", "page-tray"}}), nullptr);
}

TEST_F(ObjectsTest, ObjectsGoWithTheirPageAndIdsAreNeverReused) {
  const auto menu = ok("menu:new_menu");
  const auto image = ok("image:new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}});
  // A closed id is gone for good: closing it again and using it are both refused.
  ok("resources:close", {{"rid", image}});
  EXPECT_NE(error("resources:close", {{"rid", image}}).find("unknown resource id"), std::string::npos);
  EXPECT_NE(error("image:size", {{"rid", image}}).find("unknown resource id"), std::string::npos);

  // A QPointer turns null when its QMenu is destroyed, so it shows that the native menu itself is
  // gone and not just its entry in the table.
  const QPointer<QMenu> live = object<shell::MenuResource>(menu)->menu.get();
  // A mark on the old page's window object; the reload brings a new one without it.
  eval(page(), "window.__old = true; true");
  page()->triggerAction(QWebEnginePage::Reload);
  ASSERT_TRUE(wait_until([&] { return harness.main()->resources().size() == 0; }));
  EXPECT_TRUE(live.isNull());
  // The missing mark tells the new page from the old one, and the demo has to be loaded and
  // listening before commands are sent again.
  ASSERT_TRUE(wait_until([&] { return eval(page(), "!window.__old && !!window.demo && !!demo.listening").toBool(); }));
  EXPECT_NE(error("menu:items", {{"rid", menu}}).find("unknown resource id"), std::string::npos);
  // The numbering goes on across the reload. If it started again, the new menu could get the old
  // one's number, and an id kept from the old page would name a strange object.
  EXPECT_GT(ok("menu:new_menu").get<std::uint64_t>(), menu.get<std::uint64_t>());
}

}  // namespace
