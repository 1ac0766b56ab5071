// The application menu, its commands and dialogs, the menu-bar icon and the
// auxiliary windows, on the headless backend with a temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/invoke_handler.h"
#include "commands/states.h"
#include "editor_cache/store.h"
#include "lib/hooks.h"
#include "lib/page_commands.h"
#include "lib/setup.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "menu/app_menu.h"
#include "menu/aux_windows.h"
#include "menu/install.h"
#include "menu/menu_commands.h"
#include "menu/menu_dialogs.h"
#include "menu/states.h"
#include "menu/tray.h"
#include "pages/preferences_page.h"
#include "platform/clock.h"
#include "platform/headless/headless.h"
#include "platform/opener.h"
#include "rete/editor_address.h"
#include "support/files.h"
#include "support/test_env.h"
#include "updates/states.h"

namespace zanfo {
namespace {

namespace fs = std::filesystem;
using platform::HeadlessApplication;
using platform::MenuItem;
using platform::MenuItemKind;

// Address loaded by the test windows and passed as the calling page's address in call_command.
const std::string EDITOR = "http://127.0.0.1:9/editor";

// The language stored as the editor-language choice (index + 1).
void use_language(i18n::UiLanguage lang) { EDITOR_LANGUAGE.store(static_cast<std::uint8_t>(lang + 1)); }

class Menu : public ::testing::Test {
 protected:
  void SetUp() override {
    manage_desktop_states(app);
    menu::install_menu_hooks(app);
    install_window_event_handler(app);
    app.set_menu_event_handler([this](const platform::MenuEvent& ev) { menu::on_menu_event(app, ev); });
    // An empty answer refuses nothing, so page commands reach invoke_handler whichever window and
    // address they come from.
    app.set_access_check([](std::string_view, std::string_view, std::string_view) { return std::nullopt; });
    app.set_command_handler([this](const platform::CommandRequest& req, const platform::Responder& r) {
      return commands::invoke_handler(app, req, r);
    });
    // Addresses to open outside the application are recorded and reported as opened, so no test
    // starts a browser. The call returns the earlier hook, which TearDown needs.
    previous_opener = platform::set_opener_hook([this](const std::string& target) -> std::expected<void, platform::OpenError> {
      opened.push_back(target);
      return {};
    });
    // Most expected labels are English, so the language is fixed here and not left to the system.
    // Tests that need another one switch it themselves.
    use_language(i18n::EN);
  }
  // The opener hook and the language are shared by the whole process and would otherwise leak into
  // later tests. The hook also captures this fixture, which is about to be destroyed.
  void TearDown() override {
    platform::set_opener_hook(previous_opener);
    EDITOR_LANGUAGE.store(0);
  }

  // Windows start unfocused unless asked, so the menu's target is picked by number until a test
  // focuses one.
  std::shared_ptr<platform::HeadlessWindow> window(const std::string& label, const std::string& title = "Zanfo PDF",
                                                    bool focused = false) {
    platform::WindowOptions o;
    o.label = label;
    o.title = title;
    o.url = EDITOR;
    o.focused = focused;
    EXPECT_TRUE(app.create_window(o));
    return app.window(label);
  }
  // Creates the entry if the label has none. It takes no lock: a caller that needs the Menus mutex
  // held, as apply_menu_state does below, locks it itself.
  MenuEntry& entry(const std::string& label) { return app.state<Menus>()->windows[label]; }
  void set_recents(std::vector<RecentDocument> list) {
    auto r = app.state<Recents>();
    std::lock_guard l(r->mu);
    r->list = std::move(list);
  }
  // Returns a copy made under the lock, so the caller can look at it after a command has changed
  // the list.
  std::vector<RecentDocument> recents() {
    auto r = app.state<Recents>();
    std::lock_guard l(r->mu);
    return r->list;
  }
  // Replaces the whole set of ids that the page says it handles itself; an empty list withdraws
  // them all.
  void handled(std::vector<std::string> ids) {
    auto h = app.state<HandledCommands>();
    std::lock_guard l(h->mu);
    h->ids = {ids.begin(), ids.end()};
  }
  // Runs an id for the window and answers the scripts it evaluated there.
  std::vector<std::string> run(const std::string& label, const std::string& id) {
    auto w = app.window(label);
    // Earlier scripts are cleared so the answer holds only what this id caused. The pump then runs
    // the work the command queued, and a label without a window gives an empty list.
    if (w) w->clear_evaluated();
    menu::handle_menu_command(app, label, id);
    app.pump();
    return w ? w->evaluated() : std::vector<std::string>{};
  }

  // Declared before the application so that the temporary HOME is in place when it is built and
  // outlives it.
  test::TempHome home;
  HeadlessApplication app;
  std::vector<std::string> opened;
  platform::OpenerHook previous_opener;
};

// The pointer goes into the bar that was passed, so that bar has to stay alive. An index out of
// range throws and fails the test.
const MenuItem* submenu(const platform::MenuBar& bar, std::size_t index) { return &bar.menus.at(index); }

// Looks at one level only and skips separators and submenus, which is why the Recent submenu is
// absent from the File list checked below.
std::vector<std::string> ids_of(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (i.kind == MenuItemKind::Plain || i.kind == MenuItemKind::Check) out.push_back(i.id);
  return out;
}

// ---------------------------------------------------------------- the menu

TEST_F(Menu, TargetWindowIsTheFocusedOneElseTheHighestNumber) {
  // With no editor window there is no target, and a rebuild installs nothing instead of an empty
  // menu.
  EXPECT_EQ(menu::menu_target_window(app), std::nullopt);
  menu::rebuild_app_menu(app);  // nothing to build for
  EXPECT_EQ(app.menus_installed(), 0u);

  window("editor-2");
  window("editor-10");
  window("preferences");
  // The numbers are compared as numbers: as text, editor-2 would come after editor-10. The
  // preferences window is not an editor and takes no part.
  EXPECT_EQ(menu::menu_target_window(app), "editor-10");
  menu::rebuild_app_menu(app);
  auto built = app.window_menu("editor-10");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->checked("window.focus.editor-10"), true);
  EXPECT_EQ(built->checked("window.focus.editor-2"), false);
  // An id the menu does not contain answers nullopt, which differs from false for an item that is
  // there but disabled.
  EXPECT_EQ(built->enabled("window.focus.preferences"), std::nullopt);

  app.window("editor-2")->set_focus();
  EXPECT_EQ(menu::menu_target_window(app), "editor-2");
}

TEST_F(Menu, WindowEntriesDropTheTitlePrefixOnlyBeforeText) {
  // The prefix goes only if something other than white space follows it, and U+3000 counts as
  // white space. What is left is not trimmed: two spaces after the dash leave one in front of "a
  // b".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zanfo PDF - report.pdf", "report.pdf"},
      {"Zanfo PDF - ", "Zanfo PDF - "},
      {"Zanfo PDF -    ", "Zanfo PDF -    "},
      {"Zanfo PDF - \t\u3000", "Zanfo PDF - \t\u3000"},
      {"Zanfo PDF -  a b ", " a b "},
      {"Zanfo PDF", "Zanfo PDF"},
      {"Other - x.pdf", "Other - x.pdf"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(menu::strip_title_prefix(title), want) << title;

  auto built = menu::build_app_menu("editor-1", {{"editor-1", "Zanfo PDF - a.pdf"}, {"editor-3", "Zanfo PDF -  "}},
                                    {}, false);
  // The open windows close the fifth menu in the order given, so the last two items are editor-1
  // and editor-3. The check mark sits on the window the menu is built for.
  const auto& items = submenu(built.bar, 4)->children;
  EXPECT_EQ(items.at(items.size() - 2).label, "a.pdf");
  EXPECT_EQ(items.back().label, "Zanfo PDF -  ");
  EXPECT_TRUE(items.at(items.size() - 2).checked);
  EXPECT_FALSE(items.back().checked);
}

TEST_F(Menu, RecentEntriesAndTheEmptyPlaceholder) {
  // Each recent document has its kind, its id and its title. A cloud one shows "(Zanfo)" after the
  // title, and the number in the item's id is its place in the list.
  auto built = menu::build_app_menu("editor-1", {{"editor-1", "t"}},
                                    {{"zanfo", "cloud-7", "Offer"}, {"local", "/tmp/a.pdf", "a.pdf"}}, false);
  const MenuItem& recent = submenu(built.bar, 1)->children.at(3);
  ASSERT_EQ(recent.kind, MenuItemKind::Submenu);
  EXPECT_EQ(recent.label, "Recent");
  ASSERT_EQ(recent.children.size(), 2u);
  EXPECT_EQ(recent.children[0].id, "file.recent.0");
  EXPECT_EQ(recent.children[0].label, "Offer (Zanfo)");
  EXPECT_EQ(recent.children[1].label, "a.pdf");
  EXPECT_TRUE(built.items.contains("file.recent.1"));

  auto empty = menu::build_app_menu("editor-1", {{"editor-1", "t"}}, {}, false);
  const MenuItem& none = submenu(empty.bar, 1)->children.at(3);
  ASSERT_EQ(none.children.size(), 1u);
  EXPECT_EQ(none.children[0].id, "file.recent.empty");
  EXPECT_EQ(none.children[0].label, "(none)");
  EXPECT_FALSE(none.children[0].enabled);
  // The placeholder is shown but left out of the item table. State changes are worked out from
  // that table, so none can enable it.
  EXPECT_FALSE(empty.items.contains("file.recent.empty"));
}

TEST_F(Menu, LayoutLabelsAndAccelerators) {
  auto built = menu::build_app_menu("editor-1", {{"editor-1", "t"}}, {}, false);
  // The positions matter to the other tests, which reach the File and Window menus by index.
  ASSERT_EQ(built.bar.menus.size(), 6u);
  EXPECT_EQ(built.bar.menus[0].label, "Zanfo PDF");
  EXPECT_EQ(ids_of(built.bar.menus[0].children),
            (std::vector<std::string>{"help.about", "help.update", "edit.preferences", "window.quit"}));
  EXPECT_EQ(ids_of(built.bar.menus[1].children),
            (std::vector<std::string>{"file.openLocal", "file.openZanfo", "file.openNew", "file.save", "file.saveAs",
                                      "file.print", "file.close", "window.close"}));
  EXPECT_EQ(ids_of(built.bar.menus[5].children),
            (std::vector<std::string>{"help.tutorials", "help.support.tecnica", "help.support.commerciale"}));
  const MenuItem* open = platform::find_menu_item(built.bar.menus, "file.openLocal");
  EXPECT_EQ(open->label, "Open File…");
  EXPECT_EQ(open->accelerator, (platform::Accelerator{.ctrl = true, .key = "o"}));
  EXPECT_EQ(platform::find_menu_item(built.bar.menus, "view.back")->accelerator,
            (platform::Accelerator{.alt = true, .key = "Left"}));
  EXPECT_EQ(platform::find_menu_item(built.bar.menus, "view.forward")->accelerator,
            (platform::Accelerator{.alt = true, .key = "Right"}));
  EXPECT_EQ(platform::find_menu_item(built.bar.menus, "edit.redo")->accelerator,
            (platform::Accelerator{.ctrl = true, .shift = true, .key = "z"}));
  // Desktop shells keep Super for themselves: no item takes it.
  std::function<void(const std::vector<MenuItem>&)> no_super = [&](const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      if (item.accelerator) {
        EXPECT_FALSE(item.accelerator->super) << item.id;
      }
      // Submenus are checked as well, so an item nested at any depth is covered.
      no_super(item.children);
    }
  };
  no_super(built.bar.menus);
  EXPECT_EQ(platform::find_menu_item(built.bar.menus, "help.update")->label, "Zanfo is up to date");
  EXPECT_FALSE(platform::find_menu_item(built.bar.menus, "help.update")->enabled);
  // The last argument says whether an update is waiting. It changes both the label and the enabled
  // state of the same item.
  auto update = menu::build_app_menu("editor-1", {{"editor-1", "t"}}, {}, true);
  EXPECT_EQ(platform::find_menu_item(update.bar.menus, "help.update")->label, "Update Zanfo (reload)");
  EXPECT_TRUE(platform::find_menu_item(update.bar.menus, "help.update")->enabled);

  // Labels are looked up when a menu is built, so a language change shows in the next build.
  use_language(i18n::DE);
  auto german = menu::build_app_menu("editor-1", {{"editor-1", "t"}}, {}, false);
  EXPECT_EQ(german.bar.menus[5].label, "Hilfe");
  EXPECT_EQ(platform::find_menu_item(german.bar.menus, "window.quit")->label, "Zanfo PDF beenden");
  EXPECT_EQ(platform::find_menu_item(german.bar.menus, "help.tutorials")->label, "Video-Tutorials");
}

TEST_F(Menu, UpdateItemNeedsBothBuildsKnownAndDifferent) {
  auto updates = app.state<Updates>();
  // Three steps lead to an update: the build this window loaded, the current build, and a
  // difference between them. While either is unknown the answer is no, so the item is not offered
  // on a guess.
  EXPECT_FALSE(menu::update_available(app, "editor-1"));
  updates->builds.loaded["editor-1"] = "b1";
  EXPECT_FALSE(menu::update_available(app, "editor-1"));
  updates->builds.build = "b1";
  EXPECT_FALSE(menu::update_available(app, "editor-1"));
  updates->builds.build = "b2";
  EXPECT_TRUE(menu::update_available(app, "editor-1"));
}

TEST_F(Menu, AcceleratorTexts) {
  using platform::Accelerator;
  // Cmd, Ctrl and CmdOrCtrl all become ctrl, and only Super sets super. Letters are lowered while
  // named keys keep their case. "Ctrl++" is the plus key, but "CmdOrCtrl+" has no key and fails,
  // as do two keys, a lone modifier and unknown names.
  const std::vector<std::pair<std::string, std::optional<Accelerator>>> cases = {
      {"CmdOrCtrl+Shift+O", Accelerator{.ctrl = true, .shift = true, .key = "o"}},
      {"CmdOrCtrl+,", Accelerator{.ctrl = true, .key = ","}},
      {"CmdOrCtrl+-", Accelerator{.ctrl = true, .key = "-"}},
      {"CmdOrCtrl+=", Accelerator{.ctrl = true, .key = "="}},
      {"Ctrl++", Accelerator{.ctrl = true, .key = "+"}},
      {"Cmd+Shift+Z", Accelerator{.ctrl = true, .shift = true, .key = "z"}},
      {"Super+K", Accelerator{.super = true, .key = "k"}},
      {"Alt+Left", Accelerator{.alt = true, .key = "Left"}},
      {"Alt+F4", Accelerator{.alt = true, .key = "F4"}},
      {"", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"Hyper+O", std::nullopt},
      {"CmdOrCtrl+O+P", std::nullopt},
      {"Shift", std::nullopt},
      {"CmdOrCtrl+Banana", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(platform::parse_accelerator(text), want) << text;
  // An item keeps no accelerator from a text that does not parse.
  EXPECT_FALSE(MenuItem::plain("x", "X", true, "Cmd+").accelerator);
}

TEST_F(Menu, ItemStatesFollowWhatThePageReported) {
  // The flags are what a page reports about itself; want names only the items that matter to the
  // case.
  struct Case {
    std::string name;
    SignIn sign_in;
    bool has_doc, is_dirty, text_focus, can_paste;
    std::map<std::string, bool> want;
  };
  // A sign-in not yet reported counts as allowed, while a reported sign-out disables opening,
  // saving and printing even with a dirty document. Text focus enables the edit items without a
  // document, and paste too although can_paste is false.
  const std::vector<Case> cases = {
      {"never reported sign-in", SignIn::Unknown, false, false, false, false,
       {{"file.openLocal", true}, {"file.recent.0", true}, {"file.save", false}, {"edit.paste", false}}},
      {"signed out", SignIn::SignedOut, true, true, false, true,
       {{"file.openLocal", false}, {"file.openNew", false}, {"file.recent.0", false}, {"file.save", false},
        {"file.print", false}, {"edit.paste", false}}},
      {"document, paste reported false", SignIn::SignedIn, true, false, false, false,
       {{"file.print", true}, {"file.save", false}, {"edit.paste", false}, {"view.goToPage", true}}},
      {"document, paste reported true", SignIn::SignedIn, true, false, false, true, {{"edit.paste", true}}},
      {"dirty document", SignIn::Unknown, true, true, false, false, {{"file.save", true}}},
      {"text focus without a document", SignIn::SignedIn, false, false, true, false,
       {{"edit.undo", true}, {"edit.redo", true}, {"edit.cut", true}, {"edit.copy", true}, {"edit.paste", true},
        {"file.print", false}}},
  };
  auto built = menu::build_app_menu("editor-1", {{"editor-1", "t"}}, {{"local", "/x.pdf", "x.pdf"}}, false);
  // Working out the changes needs only the item tables, so no installed menu is given.
  menu::MenuHandles handles{nullptr, built.items, built.checks};
  for (const auto& c : cases) {
    MenuEntry e;
    e.sign_in = c.sign_in;
    e.has_doc = c.has_doc;
    e.is_dirty = c.is_dirty;
    e.text_focus = c.text_focus;
    e.can_paste = c.can_paste;
    std::map<std::string, bool> got;
    // Check marks and enabled states come in one list; only the enabled ones are kept here. An id
    // missing from it makes at() throw, so a dropped item fails the test.
    for (const auto& ch : menu::menu_item_changes(e, handles))
      if (!ch.check) got[ch.id] = ch.value;
    for (const auto& [id, value] : c.want) EXPECT_EQ(got.at(id), value) << c.name << ": " << id;
    // Items that do not depend on page state must be absent from the changes and not merely
    // reported as enabled.
    EXPECT_FALSE(got.contains("tools.search")) << c.name;
    EXPECT_FALSE(got.contains("view.tab.home")) << c.name;
  }
}

TEST_F(Menu, RebuildKeepsTheFlagsAndAppliesThemToTheNewMenu) {
  window("editor-1");
  // The flags are set before any menu exists. The rebuild has to apply them, or the new menu would
  // show its defaults until the page reports again.
  entry("editor-1").has_doc = true;
  entry("editor-1").is_dirty = true;
  entry("editor-1").left = PaneMark::On;
  menu::rebuild_app_menu(app);
  auto built = app.window_menu("editor-1");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->enabled("file.save"), true);
  EXPECT_EQ(built->checked("view.toggleLeftPane"), true);
  EXPECT_EQ(built->checked("view.toggleProperties"), false);

  // The page's commands apply through the hooks.
  EXPECT_EQ(app.call_command("editor-1", EDITOR, "set_signed_in", {{"signedIn", false}}).value, nullptr);
  // This handle was fetched before the command, so the change was made on the installed menu and
  // not by building another.
  EXPECT_EQ(built->enabled("file.openLocal"), false);

  // The first refused change ends the pass with its text.
  built->fail_item("file.print", "gone");
  // The Menus mutex is held by the caller across apply_menu_state, because the entry it is given
  // lives in the guarded map.
  std::lock_guard l(app.state<Menus>()->mu);
  auto r = menu::apply_menu_state(entry("editor-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gone");
}

TEST_F(Menu, AFailedInstallKeepsTheHandlesOut) {
  window("editor-1");
  app.fail_menu_install("no menu bar");
  menu::rebuild_app_menu(app);
  // An entry must not point to a menu that was never installed, or later state changes would be
  // sent to it.
  EXPECT_FALSE(app.state<Menus>()->windows["editor-1"].menu);
}

// ---------------------------------------------------------------- menu commands

TEST_F(Menu, IdsAndTheirEffects) {
  window("editor-1");
  set_recents({{"zanfo", "cloud-7", "Offer"}});
  auto page = [](std::string_view id) { return page_command_script(id); };
  struct Case {
    std::string id;
    std::vector<std::string> want;
  };
  // The index after "file.recent." may carry a plus sign but not a minus. No digits, letters, a
  // number too large to hold and a place past the end all do nothing. Ids with no action of their
  // own, including "file.recent.empty" and unknown support or tab names, are passed on to the
  // page.
  const std::vector<Case> cases = {
      {"file.recent.+0", {page("file.openZanfo:cloud-7")}},
      {"file.recent.0", {page("file.openZanfo:cloud-7")}},
      {"file.recent.x", {}},
      {"file.recent.", {}},
      {"file.recent.+", {}},
      {"file.recent.1", {}},
      {"file.recent.99999999999999999999", {}},
      {"file.recent.-0", {}},
      {"file.recent.empty", {page("file.recent.empty")}},
      {"no.such.id", {"window.dispatchEvent(new CustomEvent('zanfo-desktop-command', { detail: \"no.such.id\" }));"}},
      {"help.support.other", {page("help.support.other")}},
      {"file.save", {page("file.save")}},
      {"edit.copy", {page("edit.copy")}},
      {"edit.find", {"window.__zanfoNav && window.__zanfoNav.find();"}},
      {"view.back", {"window.__zanfoNav && window.__zanfoNav.back();"}},
      {"view.forward", {"window.__zanfoNav && window.__zanfoNav.forward();"}},
      {"help.update", {"window.location.reload();"}},
      {"view.tab.nope", {page("view.tab.nope")}},
      {"window.focus.editor-9", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(run("editor-1", c.id), c.want) << c.id;
}

TEST_F(Menu, SignInGateBothWays) {
  window("editor-1");
  // No sign-in has been reported yet, and that does not block opening.
  run("editor-1", "file.openLocal");
  ASSERT_EQ(app.headless_dialogs().shown().size(), 1u);
  EXPECT_EQ(app.headless_dialogs().shown()[0].file.title, "Apri un documento PDF");
  EXPECT_EQ(app.headless_dialogs().shown()[0].file.filters.at(0).name, "Documenti PDF");

  entry("editor-1").sign_in = SignIn::SignedOut;
  // Through the page's command, as its shortcut sends it.
  EXPECT_EQ(app.call_command("editor-1", EDITOR, "run_menu_command", {{"id", "file.openLocal"}}).value, nullptr);
  // The condition is never met, so this pumps for the full 50 ms and gives a dialog that should
  // not appear the time to do so.
  app.pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(app.headless_dialogs().shown().size(), 1u);
  set_recents({{"zanfo", "c", "C"}});
  EXPECT_TRUE(run("editor-1", "file.recent.0").empty());

  entry("editor-1").sign_in = SignIn::SignedIn;
  // Signing in lifts the block, and the count goes from 1 to 2.
  run("editor-1", "file.openNew");
  EXPECT_EQ(app.headless_dialogs().shown().size(), 2u);
}

TEST_F(Menu, EditActionsGoToTheFocusedFieldFirst) {
  auto w = window("editor-1");
  // The page claims the copy command, yet a focused text field still wins: the window gets a
  // native edit action and no script.
  handled({"edit.copy", "view.goToPage"});
  entry("editor-1").text_focus = true;
  EXPECT_TRUE(run("editor-1", "edit.copy").empty());
  EXPECT_EQ(w->edits(), std::vector<platform::EditAction>{platform::EditAction::Copy});
  entry("editor-1").text_focus = false;
  // Without text focus the same id goes to the page, and the number of native edits stays at 1.
  EXPECT_EQ(run("editor-1", "edit.copy"), std::vector<std::string>{page_command_script("edit.copy")});
  EXPECT_EQ(w->edits().size(), 1u);
  // A page that declared the prompt gets the id.
  EXPECT_EQ(run("editor-1", "view.goToPage"), std::vector<std::string>{page_command_script("view.goToPage")});
  handled({});
  use_language(i18n::DE);
  // With the claim withdrawn, the prompt is opened by script with texts in the current language.
  // The {n} is sent as it is, since the page count is not filled in here.
  EXPECT_EQ(run("editor-1", "view.goToPage"),
            std::vector<std::string>{"window.__zanfoNav && window.__zanfoNav.prompt({\"cancel\":\"Abbrechen\","
                                     "\"label\":\"Seitenzahl (1–{n})\",\"ok\":\"Los\",\"title\":\"Gehe zu Seite\"});"});
}

TEST_F(Menu, RibbonTabClickThenThePage) {
  window("editor-1");
  // Two scripts in a fixed order: the first looks for the ribbon tab by its upper-case label, the
  // second passes the id to the page.
  auto got = run("editor-1", "view.tab.converti");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("var wanted = \"CONVERT\";"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], page_command_script("view.tab.converti"));
  use_language(i18n::FR);
  // The label looked for follows the language, so the upper-casing must cope with accented
  // letters.
  EXPECT_NE(run("editor-1", "view.tab.sicurezza")[0].find("\"SÉCURITÉ\""), std::string::npos);
  // Upper-casing can change the length, as ß becomes SS, and can leave the Latin-1 range, as ÿ
  // becomes Ÿ. Working byte by byte would get both wrong.
  EXPECT_EQ(menu::upper_label("Straße àÿ"), "STRASSE ÀŸ");
}

TEST_F(Menu, AWindowClosedBeforeTheCommandIsNoHarm) {
  // No window named editor-5 was created. Each id takes a different route to its window, and each
  // has to cope with finding none.
  for (const char* id : {"edit.find", "view.goToPage", "help.update", "window.close", "view.tab.home", "edit.copy",
                         "file.save", "window.focus.editor-1"})
    EXPECT_TRUE(run("editor-5", id).empty()) << id;
  // A menu event with no editor window is dropped.
  app.raise_menu_event({"file.openLocal", ""});
  app.pump();
  EXPECT_TRUE(app.headless_dialogs().shown().empty());
}

TEST_F(Menu, MenuEventsActForTheirWindowOrTheTarget) {
  window("editor-1");
  auto w2 = window("editor-2");
  app.raise_menu_event({"file.save", "editor-1"});
  app.raise_menu_event({"file.print", ""});
  // The first event names its window. The second has an empty label and goes to the menu's target,
  // which is editor-2 because nothing is focused and 2 is the highest number.
  EXPECT_EQ(app.window("editor-1")->evaluated().back(), page_command_script("file.save"));
  EXPECT_EQ(w2->evaluated().back(), page_command_script("file.print"));
}

TEST_F(Menu, AMissingRecentIsDroppedSavedRebuiltThenShown) {
  window("editor-1");
  test::TempDir dir;
  fs::path kept = dir.path() / "kept.pdf";
  test::put(kept, "%PDF-1.4");
  std::string gone = (dir.path() / "gone.pdf").string();
  // The missing path is listed twice, at 0 and 2. Choosing number 2 must remove both, so entries
  // are dropped by their path and not by their place.
  set_recents({{"local", gone, "gone.pdf"}, {"local", kept.string(), "kept.pdf"}, {"local", gone, "gone again"}});
  menu::rebuild_app_menu(app);
  // Counted before the command, so that the test can ask for exactly one rebuild.
  std::size_t before = app.menus_installed();

  run("editor-1", "file.recent.2");
  EXPECT_EQ(recents().size(), 1u);
  EXPECT_EQ(recents()[0].id, kept.string());
  // The file on disk is checked as well as the list in memory; otherwise the missing document
  // would be back at the next start.
  EXPECT_NE(test::slurp(*recents_path(app)).find("kept.pdf"), std::string::npos);
  EXPECT_EQ(test::slurp(*recents_path(app)).find("gone.pdf"), std::string::npos);
  EXPECT_EQ(app.menus_installed(), before + 1);
  // One document is left, so the new menu has number 0 only.
  EXPECT_EQ(app.window_menu("editor-1")->enabled("file.recent.1"), std::nullopt);
  auto shown = app.headless_dialogs().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].is_message);
  EXPECT_EQ(shown[0].message.title, "Document no longer available");
  EXPECT_EQ(shown[0].message.message, "The file is no longer at:\n" + gone +
                                          "\n\nIt may have been moved, renamed or deleted. It has been removed from "
                                          "the recent documents.");
  EXPECT_EQ(shown[0].message.kind, platform::MessageKind::Warning);
}

TEST_F(Menu, OpenDialogAnswerOpensTheDocumentForTheWindow) {
  window("editor-1");
  test::TempDir dir;
  fs::path pdf = dir.path() / "doc.pdf";
  test::put(pdf, "%PDF-1.4");
  // The answer is set before the command because the headless dialog takes it when it is shown.
  app.headless_dialogs().answer_file({pdf.string()});
  EXPECT_EQ(app.call_command("editor-1", EDITOR, "open_pdf_dialog").value, nullptr);
  // The document may be recorded some time after the command has answered, so the test pumps until
  // it is there, with HANG as the time limit. The condition locks the documents each time it
  // looks.
  ASSERT_TRUE(app.pump_until(
      [&] {
        auto d = app.state<Documents>();
        std::lock_guard l(d->mu);
        return d->windows["editor-1"].open_path == pdf.string();
      },
      test::HANG));
  // A cancel changes nothing.
  app.headless_dialogs().answer_file({});
  // An empty list of files stands for a cancelled dialog.
  menu::show_open_pdf_dialog(app, std::string("editor-1"));
  app.pump();
  EXPECT_EQ(app.windows().size(), 1u);
}

// ---------------------------------------------------------------- reset

TEST_F(Menu, ResetCancelChangesNothingConfirmEmptiesTheCopyAndReloadsEveryWindow) {
  // The offline copy's folder is set once for the process.
  fs::path cache_dir = home.path() / "cache" / "editor-offline";
  // Another test in the same process may have set the copy already, and it cannot be set twice.
  if (!editor_cache::EDITOR_CACHE.is_set()) {
    auto cache = editor_cache::make_editor_cache(cache_dir, rete::EDITOR_URL(), {});
    ASSERT_TRUE(cache);
    editor_cache::EDITOR_CACHE.set(std::move(*cache));
  }
  // Reads the folder really in use, which is not the one chosen above if the copy was set earlier.
  cache_dir = editor_cache::EDITOR_CACHE.get()->dir;
  fs::create_directories(cache_dir / "sub");
  // The file sits in a subfolder, so emptying has to remove whole trees and not just files at the
  // top.
  test::put(cache_dir / "sub" / "page", "x");
  auto w1 = window("editor-1");
  auto w2 = window("editor-2");

  // The answer is the index of the button: 0 is Reset and 1 is Cancel, in the order checked below.
  app.headless_dialogs().answer_message(1);  // Cancel
  EXPECT_EQ(app.call_command("editor-1", EDITOR, "request_reset").value, nullptr);
  app.pump();
  auto shown = app.headless_dialogs().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message.title, "Reset Zanfo PDF");
  EXPECT_EQ(shown[0].message.buttons, (std::vector<std::string>{"Reset", "Cancel"}));
  // After a cancel the stored page is still there and no window has navigated.
  EXPECT_TRUE(fs::exists(cache_dir / "sub" / "page"));
  EXPECT_TRUE(w1->navigations().empty());

  app.headless_dialogs().answer_message(0);
  // Confirmed from the second window and through the menu id, yet both windows must be cleared and
  // reloaded.
  menu::handle_menu_command(app, "editor-2", "help.reset");
  app.pump();
  // The folder itself stays and only its contents go.
  EXPECT_TRUE(fs::is_directory(cache_dir));
  EXPECT_TRUE(fs::is_empty(cache_dir));
  for (const auto& w : {w1, w2}) {
    // Exactly once per window: the cancelled request before must not have cleared anything.
    EXPECT_EQ(w->browsing_data_cleared(), 1) << w->label();
    EXPECT_EQ(w->navigations(), std::vector<std::string>{rete::EDITOR_URL()}) << w->label();
  }
}

// ---------------------------------------------------------------- auxiliary windows

TEST_F(Menu, AuxiliaryWindowsAreOnePerLabel) {
  window("editor-1");
  // The second round must find the windows of the first and open no more.
  for (int i = 0; i < 2; ++i) {
    run("editor-1", "edit.preferences");
    run("editor-1", "window.mcpConsole");
    run("editor-1", "help.support.tecnica");
    run("editor-1", "help.support.commerciale");
  }
  // The editor, Preferences, the console and one support window: both support commands share a
  // single label.
  ASSERT_EQ(app.windows().size(), 4u);
  auto prefs = app.window("preferences")->options();
  EXPECT_EQ(prefs.url, "zanfo://localhost/preferenze");
  EXPECT_EQ(prefs.title, "Preferences");
  EXPECT_EQ(prefs.inner_size->width, 500);
  EXPECT_EQ(prefs.inner_size->height, 740);
  EXPECT_FALSE(prefs.resizable);
  EXPECT_FALSE(prefs.minimizable);
  auto console = app.window("mcp-console")->options();
  EXPECT_EQ(console.url, "zanfo://localhost/console-mcp");
  EXPECT_EQ(console.min_size->width, 560);
  auto support = app.window("support")->options();
  // The first request was "tecnica", and the options keep the address that the window was created
  // with.
  EXPECT_EQ(support.url, "zanfo://localhost/assistenza?tipo=tecnica&da=editor-1");
  EXPECT_EQ(support.title, "Request support");

  // A minimized Preferences window comes back, with its page reloaded on focus.
  auto p = app.window("preferences");
  // Minimized on purpose, because asking for an open window again has to restore it as well as
  // focus it.
  p->set_minimized(true);
  p->clear_evaluated();
  EXPECT_EQ(app.call_command("mcp-console", "zanfo://localhost/console-mcp", "mcp_open_preferences").value, nullptr);
  app.pump_until([&] { return !p->is_minimized(); }, test::HANG);
  EXPECT_FALSE(p->is_minimized());
  EXPECT_TRUE(p->is_focused());
  EXPECT_FALSE(p->evaluated().empty());
  // The reload is the first script to run after the window comes back, so the page shows current
  // values.
  EXPECT_EQ(p->evaluated().front(), "window.location.reload();");

  use_language(i18n::DE);
  // An open window gets its new title in place; p is still the same window.
  EXPECT_EQ(app.call_command("editor-1", EDITOR, "set_editor_language", {{"value", "de"}}).value, nullptr);
  EXPECT_EQ(p->title(), "Einstellungen");
}

TEST_F(Menu, SupportAddressEncodesItsValues) {
  // Letters, digits and the marks - . _ ~ stay as they are. Everything else becomes one %XX per
  // UTF-8 byte, so é gives %C3%A9. An & or = inside a value must be encoded, or it would split the
  // query.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"tecnica", "editor-1", "zanfo://localhost/assistenza?tipo=tecnica&da=editor-1"},
      {"", "", "zanfo://localhost/assistenza?tipo=&da="},
      {"a b", "x&y=z/é~._-", "zanfo://localhost/assistenza?tipo=a%20b&da=x%26y%3Dz%2F%C3%A9~._-"},
  };
  for (const auto& [type, source, want] : cases) EXPECT_EQ(menu::support_window_url(type, source), want);
}

TEST_F(Menu, McpTabRequestIsFreshForNineWholeSeconds) {
  auto start = std::chrono::steady_clock::now();
  auto now = start;
  // The clock reads a local variable by reference, so the test moves time by assigning to it. It
  // has to be reset at the end, since the clock is shared by the process and the variable goes
  // away.
  platform::set_steady_clock([&now] { return now; });
  auto first = menu::record_mcp_tab_request();
  auto second = menu::record_mcp_tab_request();
  EXPECT_EQ(second, first + 1);
  // The latest number is the one returned, and reading it does not use it up.
  EXPECT_EQ(menu::mcp_tab_request_sequence(), second);
  // Cuts the assignment out of the generated page, up to its semicolon, so that the number the
  // page receives can be compared.
  auto evidenzia = [] {
    auto page = pages::preferences_page(nullptr, i18n::EN);
    auto at = page.find("var evidenzia = ");
    return at == std::string::npos ? std::string() : page.substr(at, page.find(';', at) - at);
  };
  EXPECT_EQ(evidenzia(), "var evidenzia = " + std::to_string(second)) << "the Preferences page opens on its MCP tab";
  // Age is counted in whole seconds: 9999 ms is 9 and still fresh, while 10 seconds is too old.
  now = start + std::chrono::milliseconds(9999);
  EXPECT_EQ(menu::mcp_tab_request_sequence(), second);
  now = start + std::chrono::seconds(10);
  EXPECT_EQ(menu::mcp_tab_request_sequence(), std::nullopt);
  EXPECT_EQ(evidenzia(), "var evidenzia = null");
  // A clock reading before the request must count as fresh; a negative age must not wrap into a
  // huge one.
  now = start - std::chrono::seconds(1);
  EXPECT_EQ(menu::mcp_tab_request_sequence(), second);
  platform::set_steady_clock({});
}

// ---------------------------------------------------------------- menu-bar icon

TEST_F(Menu, IconFollowsBothFlagsAndIsBuiltOnce) {
  auto received = app.state<ReceivedPdfs>();
  // Both flags are stored before the sync, which reads them to decide whether the icon should
  // show.
  auto set = [&](bool notify, bool background) {
    received->notify.store(notify);
    received->background.store(background);
    menu::sync_tray(app);
  };
  set(true, false);
  // Notifying alone is not enough, and the icon is not even created until both flags are on.
  EXPECT_EQ(app.trays_created(), 0u);
  set(true, true);
  auto tray = app.tray(menu::TRAY_ID);
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->visible());
  EXPECT_EQ(tray->options().tooltip, "Zanfo PDF Editor: notifies you when a PDF arrives");
  EXPECT_EQ(ids_of(tray->options().menu), (std::vector<std::string>{"tray.open", "tray.cloud", "tray.about", "tray.quit"}));
  EXPECT_TRUE(tray->options().icon);
  set(false, true);
  // Turning a flag off hides the icon but keeps it, so the handle stays valid and turning it on
  // again shows the same one.
  EXPECT_FALSE(tray->visible());
  set(true, true);
  set(true, true);
  EXPECT_TRUE(tray->visible());
  // Four syncs, of which three wanted the icon, still made only one.
  EXPECT_EQ(app.trays_created(), 1u);

  use_language(i18n::FR);
  menu::menu_language_changed(app);
  // The language change updates the existing icon's tooltip and menu without creating another.
  EXPECT_EQ(tray->options().tooltip, "Zanfo PDF Editor : vous avertit quand un PDF arrive");
  EXPECT_EQ(tray->options().menu[2].label, "À propos...");

  // The cloud item opens the production editor whatever the windows use.
  test::ScopedEnv dev("ZANFO_EDITOR", "dev");
  tray->choose("tray.cloud");
  // Only the cloud item goes through the opener hook, and it ignores the variable set above.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://editor.zanfopdf.app/");
  tray->choose("tray.open");
  app.pump();
  // No editor window was open in this test, so opening from the tray creates the first one.
  EXPECT_EQ(app.windows().size(), 1u);
}

TEST_F(Menu, AFailedIconIsLoggedAndTriedAgain) {
  app.fail_tray_creation("no host");
  testing::internal::CaptureStderr();
  // Neither flag is set here, so this relies on their defaults asking for the icon.
  menu::sync_tray(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zanfo-desktop] voce di menu area di notifica: no host\n");
  EXPECT_EQ(app.trays_created(), 0u);
  // Clearing the failure is enough: the failed attempt left nothing behind that would keep the
  // next sync from creating the icon.
  app.fail_tray_creation(std::nullopt);
  menu::sync_tray(app);
  EXPECT_EQ(app.trays_created(), 1u);
}

}  // namespace
}  // namespace zanfo
