// The About window and the news of a new version, the tutorials window, the
// product's web links and the About page, on the headless backend.
#include <gtest/gtest.h>

#include "about/links.h"
#include "about/services.h"
#include "about/tutorials.h"
#include "about/window.h"
#include "commands/invoke_handler.h"
#include "context/context.h"
#include "lib/hooks.h"
#include "lib/launch_args.h"
#include "lib/setup.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "pages/about_page.h"
#include "pages/app_scheme.h"
#include "platform/headless/headless.h"
#include "platform/opener.h"
#include "rete/editor_address.h"
#include "support/desktop_commands.h"
#include "support/files.h"
#include "support/test_env.h"
#include "updates/states.h"
#include "util/text.h"

namespace zanfo {
namespace {

namespace fs = std::filesystem;
using platform::CommandResult;
using platform::HeadlessApplication;
using test::shown;

// The bare address, without a query. The tests add their queries to it, and it is what
// about_address gives back when there is nothing to pass on.
const std::string PAGE = "zanfo://localhost/informazioni";

platform::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale = 1.0) {
  platform::Monitor m;
  m.name = "screen";
  m.size = m.work_size = {width, height};
  m.scale = scale;
  return m;
}

// The home is declared before the application, so it is built first and destroyed last: the
// application finds the temporary data folder in place for its whole life. Addresses meant for the
// system's browser end up in `opened` instead.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    test::serve_desktop_commands(app);
    about::install_product_services(*app.state<Hooks>());
    install_window_event_handler(app);
    app.set_monitors({monitor(1920, 1080)});
    // set_opener_hook hands back the hook it replaces, which TearDown restores. The lock lets the
    // hook run on a thread other than the test's.
    previous_opener = platform::set_opener_hook([this](const std::string& target) -> std::expected<void, platform::OpenError> {
      std::lock_guard l(mu);
      opened.push_back(target);
      return {};
    });
    EDITOR_LANGUAGE.store(2);  // English
  }
  // The opener hook and the language belong to the process, not to the fixture. The hook holds
  // `this`, so leaving it installed would let a later test call into a destroyed fixture.
  void TearDown() override {
    platform::set_opener_hook(previous_opener);
    EDITOR_LANGUAGE.store(0);
  }
  // Windows start without the focus, so a focus seen later in a test comes from the code under
  // test. At scale 1.0 the logical numbers given here are the physical ones too.
  std::shared_ptr<platform::HeadlessWindow> window(const std::string& label, platform::LogicalSize size = {1200, 800},
                                                   platform::LogicalPosition at = {100, 50}) {
    platform::WindowOptions o;
    o.label = label;
    o.inner_size = size;
    o.position = at;
    o.focused = false;
    EXPECT_TRUE(app.create_window(o));
    return app.window(label);
  }
  // Plays a command as a page would send it and turns the outcome into one string: the JSON of the
  // answer, such as "null", or "error: " followed by the message. The label tells which window is
  // asking.
  std::string call(const std::string& name, Json args = Json::object(), const std::string& label = "editor-1") {
    return shown(app.call_command(label, "http://127.0.0.1:9/editor", name, std::move(args)));
  }
  // The loop is pumped before the lookup, so that work queued by the opening or by the closing of
  // an earlier About window is done when the window is returned.
  std::shared_ptr<platform::HeadlessWindow> open_about(std::optional<std::string> parent = std::nullopt,
                                                       EditorVersionInfo version = {}) {
    EXPECT_TRUE(about::open_about_window(app, std::nullopt, version, std::move(parent)));
    app.pump();
    return app.window("about");
  }
  // Returns a copy taken under the lock, so the caller can compare it while the hook stays free to
  // add more.
  std::vector<std::string> opened_now() {
    std::lock_guard l(mu);
    return opened;
  }

  test::TempHome home;
  HeadlessApplication app;
  std::mutex mu;
  std::vector<std::string> opened;
  platform::OpenerHook previous_opener;
};

// ------------------------------------------------------------ About window

TEST(AboutAddress, OnlyKnownValuesFormEncodedInOrder) {
  EXPECT_EQ(about::about_address(std::nullopt, {}), PAGE);
  EditorVersionInfo v{.version = "3 & 4", .radaee = std::nullopt, .buildTime = "2025-01-02T03:04:05Z", .buildId = "é/+"};
  // The radaee value is absent and leaves no empty parameter. The space becomes "+", "&" becomes
  // %26, and "é" becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(about::about_address("b1", v),
            PAGE + "?build=b1&version=3+%26+4&buildTime=2025-01-02T03%3A04%3A05Z&buildId=%C3%A9%2F%2B");
  // What the page reads back is what was sent.
  std::string url = about::about_address("b1", v);
  EXPECT_EQ(pages::query_param(url, "version"), "3 & 4");
  EXPECT_EQ(pages::query_param(url, "buildId"), "é/+");
}

TEST_F(Services, AboutWindowSizeFollowsTheScreen) {
  struct Case {
    platform::Monitor screen;
    std::uint32_t width, height;  // physical inner size
  };
  // The window wants 560 x 720 logical units, and its height gives way to the screen's less 40. So
  // 700 - 40 = 660, and at scale 2.0 1400 / 2 - 40 = 660, which is 1320 physical. When what is
  // left is too little, the full 720 is used after all.
  const std::vector<Case> cases = {
      {monitor(1920, 1080), 560, 720},
      {monitor(1280, 700), 560, 660},
      {monitor(2560, 1400, 2.0), 1120, 1320},
      {monitor(1024, 320), 560, 720},  // 280 left is not above 300
  };
  for (const auto& c : cases) {
    app.set_monitors({c.screen});
    // From the second round on, the previous About window is still open. Opening replaces it, so
    // the size measured belongs to the screen just set.
    auto about = open_about();
    ASSERT_TRUE(about);
    EXPECT_EQ(about->inner_size(), (platform::PhysicalSize{c.width, c.height})) << c.screen.size.height;
    const auto& o = about->options();
    EXPECT_EQ(o.title, "About Zanfo PDF");
    EXPECT_FALSE(o.resizable);
    EXPECT_FALSE(o.minimizable);
    EXPECT_FALSE(o.maximizable);
    // About is given no injected script, unlike the tutorials window, which has one for its keys.
    EXPECT_TRUE(o.init_scripts.empty());
  }
}

TEST_F(Services, AboutWindowSitsOverItsParentAndGivesTheFocusBack) {
  auto wide = window("editor-1", {1120, 900}, {100, 50});
  auto low = window("editor-2", {800, 400}, {300, 200});
  // Without a parent nothing is focused on its behalf.
  auto about = open_about();
  EXPECT_TRUE(about->options().parent.empty());
  about->close();
  app.pump();
  EXPECT_FALSE(wide->is_focused() || low->is_focused());

  about = open_about("editor-1", {.version = "7", .radaee = {}, .buildTime = {}, .buildId = {}});
  ASSERT_TRUE(about);
  EXPECT_EQ(about->options().parent, "editor-1");
  EXPECT_EQ(about->url(), PAGE + "?version=7");
  // Centred over the parent in both directions: 100 + 280 = 380 across and 50 + 90 = 140 down.
  EXPECT_EQ(about->outer_position(), (platform::PhysicalPosition{100 + (1120 - 560) / 2, 50 + (900 - 720) / 2}));

  // A parent shorter than the About window: the top edges meet. The first
  // About window is replaced, and its parent is not focused for it.
  about = open_about("editor-2");
  // Centring would give 200 + (400 - 720) / 2 = 40, above the parent's top edge, so the vertical
  // position stops at 200. Across it is still centred, at 420.
  EXPECT_EQ(about->outer_position(), (platform::PhysicalPosition{300 + (800 - 560) / 2, 200}));
  // The two editors and a single About window: the replaced one is gone, not hidden.
  EXPECT_EQ(app.windows().size(), 3u);
  EXPECT_FALSE(wide->is_focused());

  // Closed by itself and not replaced, so this time the focus goes to the parent of the current
  // About window, the second editor.
  about->close();
  app.pump();
  EXPECT_FALSE(app.window("about"));
  EXPECT_TRUE(low->is_focused());
  EXPECT_FALSE(wide->is_focused());
}

TEST_F(Services, AboutFromTheMenuBarIconCarriesNoBuild) {
  {
    // A known build is put in the shared state first, so that the bare address below proves it was
    // left out and not merely unknown. The braces release the lock before the window is opened.
    auto updates = app.state<Updates>();
    std::lock_guard l(updates->mu);
    updates->builds.build = "b 9";
  }
  ASSERT_TRUE(show_about_window(app));
  app.pump();
  ASSERT_TRUE(app.window("about"));
  EXPECT_EQ(app.window("about")->url(), PAGE);
}

TEST_F(Services, WhatsNewOpensAboutOverTheWindowAndRecordsTheVersion) {
  window("editor-1");
  // With no delay the opening is due at once, and one pump is enough to see it.
  about::show_whats_new_after(app, "editor-1", std::chrono::milliseconds(0));
  app.pump();
  ASSERT_TRUE(app.window("about"));
  EXPECT_EQ(app.window("about")->options().parent, "editor-1");
  // Showing the news also writes the running version to the data folder.
  EXPECT_EQ(test::slurp(home.data_dir() / "ultima-versione.txt"), "1.1.56");
}

// ------------------------------------------------------------ tutorials

TEST(TutorialsAddress, TheEditorHostWithOnlyTheLanguage) {
  // Scheme, host and port are kept. The path, the query and, in the next case, the fragment of the
  // editor's address are dropped, and the language is the one parameter.
  EXPECT_EQ(about::tutorials_address("http://127.0.0.1:4311/editor?shell=zanfo-desktop&v=110", i18n::FR),
            "http://127.0.0.1:4311/tutorials?lang=fr");
  EXPECT_EQ(about::tutorials_address("https://editor.example/a/b?x=1#f", i18n::DE),
            "https://editor.example/tutorials?lang=de");
  EXPECT_EQ(about::tutorials_address("not an address", i18n::IT).error(), "url editor");
  EXPECT_EQ(about::tutorials_title(i18n::ES), "Vídeos tutoriales");
}

TEST_F(Services, TutorialsWindowOpensOnceAndAnswersTheOffer) {
  // A low screen, so that the height limit shows below: 560 - 40 = 520.
  app.set_monitors({monitor(1920, 560)});
  EXPECT_EQ(call("tutorials_offer_answer", {{"open", false}}), "null");
  // Declining counts as an answer too: the version is recorded although no window opens, and after
  // that tutorials_offer has nothing to offer.
  EXPECT_EQ(test::slurp(home.data_dir() / "avviso-tutorial.txt"), "1.1.56");
  app.pump();
  EXPECT_FALSE(app.window("tutorials"));
  EXPECT_EQ(call("tutorials_offer"), "null");
  // A string is not converted to a boolean. Searching backwards from position 0 tests whether the
  // text starts with the given words.
  EXPECT_EQ(call("tutorials_offer_answer", {{"open", "yes"}}).rfind("error: invalid args `open`", 0), 0u);

  // The record of the refusal is removed, so that its return shows that accepting writes it as
  // well.
  fs::remove(home.data_dir() / "avviso-tutorial.txt");
  EXPECT_EQ(call("tutorials_offer_answer", {{"open", true}}), "null");
  EXPECT_TRUE(fs::exists(home.data_dir() / "avviso-tutorial.txt"));
  app.pump();
  auto w = app.window("tutorials");
  ASSERT_TRUE(w);
  const auto& o = w->options();
  EXPECT_EQ(o.url, about::tutorials_address(rete::EDITOR_URL(), i18n::EN).value());
  EXPECT_EQ(o.title, "Video tutorials");
  EXPECT_EQ(w->inner_size(), (platform::PhysicalSize{1100, 520}));
  // Both limits are optional values, and the checks below read through them.
  ASSERT_TRUE(o.min_size && o.max_size);
  EXPECT_EQ(o.min_size->width, 960);
  EXPECT_EQ(o.max_size->height, 570);
  EXPECT_TRUE(o.resizable);
  EXPECT_FALSE(o.maximizable);
  ASSERT_EQ(o.init_scripts.size(), 1u);
  EXPECT_NE(o.init_scripts[0].find("__zanfoTutorialsKeys"), std::string::npos);

  // A second request only brings it forward; the page is not loaded again.
  w->set_minimized(true);
  EXPECT_EQ(call("open_tutorials_window"), "null");
  app.pump();
  EXPECT_FALSE(w->is_minimized());
  EXPECT_TRUE(w->navigations().empty());
  EXPECT_EQ(w->reloads(), 0);
  EXPECT_EQ(app.windows().size(), 1u);
}

TEST(TutorialsWindow, OnlyClosingIsAllowedToItsPages) {
  test::TempHome home;
  auto ctx = context::generate_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const std::string url = about::tutorials_address(rete::EDITOR_URL(), i18n::IT).value();
  // Walks the whole command table instead of a list kept here, so a command added later and
  // allowed to this window makes the test fail. The check returns the refusal's text, or nothing
  // when the command is allowed.
  for (auto name : commands::desktop_command_table().names()) {
    auto refused = ctx->check(name, "tutorials", url);
    if (name == "close_window")
      EXPECT_FALSE(refused) << *refused;
    else
      EXPECT_TRUE(refused) << name;
  }
}

// ------------------------------------------------------------ web links

TEST(WebLinks, KeysByLanguage) {
  const std::string site(about::SITE);
  struct Case {
    const char* key;
    i18n::UiLanguage lang;
    std::optional<std::string> url;
  };
  // A language without its own page gets the English one, as French does for "site" and Spanish
  // for "pdfa". The editor's address has no language. Keys are matched exactly, with their case,
  // and anything else, a full address included, gives no result, so a page cannot have an address
  // of its choice opened.
  const std::vector<Case> cases = {
      {"site", i18n::IT, site},
      {"site", i18n::FR, site + "en/"},
      {"privacy", i18n::DE, site + "de/zanfo-privacy/"},
      {"privacy", i18n::IT, site + "zanfo-privacy/"},
      {"pdfa", i18n::ES, site + "en/zanfo-pdf-a-and-pdf-ua/"},
      {"pdfa", i18n::IT, site + "zanfo-pdf-a-e-pdf-ua/"},
      {"mcp", i18n::EN, site + "en/zanfo-mcp/"},
      {"firma", i18n::IT, site + "zanfo-firma/"},
      {"app", i18n::DE, "https://editor.zanfopdf.app/"},
      {"terms", i18n::IT, std::nullopt},
      {"Terms", i18n::IT, std::nullopt},
      {"APP", i18n::IT, std::nullopt},
      {"https://evil.example/", i18n::IT, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(about::about_target_url(c.key, c.lang), c.url) << c.key;
  EXPECT_EQ(about::privacy_url(i18n::ES), site + "es/zanfo-privacy/");
}

TEST_F(Services, AboutOpenHandsTheAddressToTheSystemOrTheTermsToTheEditor) {
  // Even with the development editor chosen, the "app" target gives the public address.
  test::ScopedEnv dev("ZANFO_EDITOR", "dev");
  EXPECT_EQ(call("about_open", {{"target", "app"}}, "about"), "null");
  EXPECT_EQ(call("about_open", {{"target", "nope"}}, "about"), "error: destinazione sconosciuta");
  EXPECT_EQ(call("about_open", {{"target", 3}}, "about").rfind("error: invalid args `target`", 0), 0u);
  // No editor window is open yet, so the terms go to the system as an address. The unknown target
  // and the wrong type before it opened nothing, hence exactly two entries.
  EXPECT_EQ(call("about_open", {{"target", "terms"}}, "about"), "null");
  EXPECT_EQ(opened_now(), (std::vector<std::string>{"https://editor.zanfopdf.app/", about::terms_url()}));

  auto editor = window("editor-1");
  auto other = window("editor-2");
  // With two editors open, the terms dialog belongs in the focused one; the first editor must
  // receive no script.
  other->set_focus();
  editor->clear_evaluated();
  EXPECT_EQ(call("about_open", {{"target", "terms"}}, "about"), "null");
  app.pump();
  EXPECT_EQ(opened_now().size(), 2u);
  ASSERT_EQ(other->evaluated().size(), 1u);
  EXPECT_NE(other->evaluated()[0].find("openTermsDialog"), std::string::npos);
  // The address enters the script as a JSON string, quotes and escapes included.
  EXPECT_NE(other->evaluated()[0].find(util::json_quote(about::terms_url())), std::string::npos);
  EXPECT_TRUE(editor->evaluated().empty());
  EXPECT_TRUE(other->is_focused());

  // A terms script that cannot run answers its failure; the window stays
  // where it was.
  other->set_minimized(true);
  other->set_eval_outcome([](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the page is gone"));
  });
  auto before = opened_now().size();
  EXPECT_EQ(call("about_open", {{"target", "terms"}}, "about"), "error: the page is gone");
  app.pump();
  EXPECT_EQ(opened_now().size(), before);
  EXPECT_TRUE(other->is_minimized());
}

// ------------------------------------------------------------ About page

TEST(AboutPage, DetailsRowsFromTheQuery) {
  // Cuts the list of details out of the page, closing tag included (5 is the length of "</dl>"),
  // or gives "" when the page has no such list.
  auto details = [](const std::string& query) {
    std::string page = pages::about_page(nullptr, PAGE + query, i18n::EN);
    std::size_t at = page.find("<dl class=\"dati\">");
    if (at == std::string::npos) return std::string();
    return page.substr(at, page.find("</dl>", at) + 5 - at);
  };
  EXPECT_EQ(details(""), "");
  EXPECT_EQ(details("?build=b7"), "<dl class=\"dati\"><dt>Build</dt><dd>b7</dd></dl>");
  // When both are present, the build's own id wins over the build name.
  EXPECT_EQ(details("?build=b7&buildId=id9"), "<dl class=\"dati\"><dt>Build</dt><dd>id9</dd></dl>");
  // Rows keep their own order whatever the order in the query: the time comes first here and last
  // in the list. Values are escaped for HTML, and the time is repeated in an attribute as well as
  // shown.
  EXPECT_EQ(details("?buildTime=2025-01-02T03%3A04Z&buildId=id9&radaee=5.1&version=v%3C%26%22"),
            "<dl class=\"dati\"><dt>Cache version</dt><dd>v&lt;&amp;&quot;</dd><dt>RadaeePDF Framework</dt><dd>5.1</dd>"
            "<dt>Build</dt><dd><span data-build-time=\"2025-01-02T03:04Z\">2025-01-02T03:04Z</span> \u00B7 id9</dd></dl>");
  std::string plain = pages::about_page(nullptr, PAGE, i18n::EN);
  EXPECT_NE(plain.find("<p class=\"versione\">Version 1.1.56</p>"), std::string::npos);
  EXPECT_NE(plain.find("<html lang=\"en\">"), std::string::npos);
  // A "%%" left over would be a placeholder that nothing filled.
  EXPECT_EQ(plain.find("%%"), std::string::npos);
}

TEST(AboutPage, ValuesAreNeverTakenForPlaceholders) {
  // The query decodes to %%NEWS%% and %%CLOSE_ON_ESCAPE%%, names that look like the template's
  // own. Filling in several passes would replace them inside the values.
  std::string page = pages::about_page(nullptr, PAGE + "?version=%25%25NEWS%25%25&buildId=%25%25CLOSE_ON_ESCAPE%25%25",
                                       i18n::EN);
  EXPECT_NE(page.find("<dd>%%NEWS%%</dd>"), std::string::npos);
  EXPECT_NE(page.find("%%CLOSE_ON_ESCAPE%%</dd>"), std::string::npos);
  // An equal number of lines shows that no block of the template was put in a second time.
  EXPECT_EQ(util::split(page, '\n').size(), util::split(pages::about_page(nullptr, PAGE, i18n::EN), '\n').size());
  // X brings in "%%Y%%", which is not scanned again. The empty name between the next two pairs is
  // unknown, so one pair stays as text and the following %%Y%% becomes 2. The last "%%Z" is not
  // closed and stays.
  EXPECT_EQ(pages::fill_placeholders("a%%X%%b%%%%Y%%c%%Z", {{"X", "%%Y%%"}, {"Y", "2"}}), "a%%Y%%b%%2c%%Z");
}

TEST(AboutPage, NewsText) {
  struct Case {
    const char* text;
    std::string html;
  };
  const std::string head = "<section class=\"novita\"><h2>";
  // Skips everything up to the end of the icon (6 is the length of "</svg>"), so the expected
  // texts need not repeat the drawing.
  auto news = [](std::string_view text) {
    std::string h = pages::about_news_html(text);
    std::size_t icon = h.find("</svg>");
    return icon == std::string::npos ? h : h.substr(icon + 6);
  };
  EXPECT_EQ(news(""), "");
  // A heading without items gives no section at all.
  EXPECT_EQ(news("  Only a heading:\n\n"), "");
  // The colons and spaces ending the heading give way to the version. Carriage returns, outer
  // spaces and leading bullets go, blank lines are skipped, and a bullet alone still makes an
  // empty item.
  EXPECT_EQ(news("\r\nNouveautés de cette version ::\r\n\r\n•• <b>one</b>\r\n  two  \n•\n"),
            "Nouveautés de cette version 1.1.56</h2><ul><li>&lt;b&gt;one&lt;/b&gt;</li><li>two</li><li></li></ul></section>");
  for (auto lang : {i18n::IT, i18n::EN, i18n::FR, i18n::DE, i18n::ES}) {
    std::string page = pages::about_html(std::nullopt, {}, true, lang);
    std::size_t from = page.find("<ul>"), to = page.find("</ul>");
    ASSERT_NE(from, std::string::npos);
    std::size_t items = 0;
    // Ends at the close of the first list. When no item is left, find returns the largest value of
    // its type, which is past `to` as well.
    for (std::size_t at = page.find("<li>", from); at < to; at = page.find("<li>", at + 1)) ++items;
    EXPECT_EQ(items, 11u) << lang;
  }
  EXPECT_NE(pages::about_html(std::nullopt, {}, true, i18n::IT).find("Novità di questa versione 1.1.56</h2>"),
            std::string::npos);
}

TEST(AboutPage, AutoOpenTicksTheBoxAndTheRouterServesThePage) {
  test::TempHome home;
  EXPECT_NE(pages::about_html(std::nullopt, {}, false, i18n::EN).find("id=\"mai\" checked>"), std::string::npos);
  EXPECT_NE(pages::about_html(std::nullopt, {}, true, i18n::EN).find("id=\"mai\" >"), std::string::npos);
  fs::create_directories(home.data_dir());
  // The saved choice not to open by itself must reach the page through the router, also when the
  // address carries a query.
  test::put(home.data_dir() / "informazioni.json", R"({"autoOpen": false})");
  HeadlessApplication app;
  EXPECT_NE(pages::build_app_page(&app, PAGE + "?x=1").find("id=\"mai\" checked>"), std::string::npos);
  std::string modules = pages::about_html(std::nullopt, {}, true, i18n::EN);
  std::size_t chips = 0, copies = 0;
  // The search text is the start of the class, so it counts plain chips and copies alike; the 20
  // characters compared inside, up to "doppio", tell the copies apart. Six of the twelve are
  // copies.
  for (std::size_t at = modules.find("class=\"modulo"); at != std::string::npos; at = modules.find("class=\"modulo", at + 1)) {
    ++chips;
    if (modules.compare(at, 20, "class=\"modulo doppio") == 0) ++copies;
  }
  EXPECT_EQ(chips, 12u);
  EXPECT_EQ(copies, 6u);
}

}  // namespace
}  // namespace zanfo
