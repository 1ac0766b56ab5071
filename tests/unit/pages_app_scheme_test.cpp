/*
 * These tests pin how the app's built-in pages are chosen, translated and filled. Requests go
 * through serve_app_page with a headless application, and the bodies are compared with what the
 * page builders return for the current language. The helpers underneath (url_path, query_param,
 * localize_page, fill_data_page, script_safe_json) are called directly with small inputs, so a
 * failure there points at one step. The received notice also depends on state: it reads the
 * ReceivedPdfs object registered with the application, which the test changes between requests.
 */
#include <gtest/gtest.h>

#include "commands/states.h"
#include "pages/app_scheme.h"
#include "pages/console_page.h"
#include "pages/received_page.h"
#include "pages/start_pages.h"
#include "platform/headless/headless.h"
#include "util/assets.h"

using namespace zanfo;
using pages::PageRow;

TEST(AppScheme, RouterTable) {
  platform::HeadlessApplication app;
  const std::string start = pages::start_page(i18n::current_language());
  const std::string unreachable = pages::unreachable_page(i18n::current_language());
  const std::string minimal(pages::MINIMAL_PAGE);
  const std::string console = pages::console_page(i18n::current_language());
  // The body is held by pointer, so the strings built above must outlive the table. Expected pages
  // use the current language because the request itself carries none.
  struct Case {
    std::string url;
    const std::string* body;
  } cases[] = {
      {"zanfo://localhost/avvio", &start},
      {"zanfo://localhost/avvio?x=1", &start},
      {"zanfo://localhost/x/avvio.html#frag", &start},
      {"zanfo://localhost/non-raggiungibile", &unreachable},
      {"zanfo://localhost/console-mcp", &console},
      {"zanfo://localhost/", &minimal},
      {"zanfo://localhost", &minimal},
      {"zanfo://localhost/AVVIO", &minimal},
      {"zanfo://localhost/nessuna", &minimal},
      {"zanfo://localhost/?avvio", &minimal},  // the query names no page
      {"not a url at all", &minimal},
  };
  // Unknown paths, wrong case and even text that is no URL still answer 200 with the minimal page,
  // never an error status. Query and fragment play no part in the choice, and a page name is also
  // found inside a longer path, as in /x/avvio.html.
  for (const auto& c : cases) {
    platform::SchemeRequest req;
    req.url = c.url;
    req.method = "POST";
    auto res = pages::serve_app_page(app, req);
    EXPECT_EQ(res.status, 200) << c.url;
    // Comparing the whole map means that an extra header fails the test too.
    EXPECT_EQ(res.headers, (std::map<std::string, std::string>{{"Content-Type", "text/html; charset=utf-8"}})) << c.url;
    EXPECT_EQ(res.body, *c.body) << c.url;
  }
  // If both pages were equal, the table could not notice a route that mixes them up.
  EXPECT_NE(start, unreachable);
  EXPECT_EQ(pages::url_path("zanfo://localhost/ricevuto/preferenze?a=b"), "/ricevuto/preferenze");
  // A URL with no path yields "/", not an empty string.
  EXPECT_EQ(pages::url_path("zanfo://localhost?x"), "/");
}

TEST(AppScheme, QueryDecoding) {
  struct Case {
    const char* url;
    const char* name;
    // nullopt means the name is absent, while "" means it is present without a value: "?tipo" and
    // "?tipo=" both give "".
    std::optional<std::string> want;
  } cases[] = {
      {"zanfo://localhost/assistenza", "tipo", std::nullopt},
      {"zanfo://localhost/assistenza?", "tipo", std::nullopt},
      {"zanfo://localhost/assistenza?tipo=commerciale&tipo=tecnica", "tipo", "commerciale"},
      {"zanfo://localhost/assistenza?tipo=a+b%20c", "tipo", "a b c"},
      {"zanfo://localhost/assistenza?tipo", "tipo", ""},
      {"zanfo://localhost/assistenza?&&tipo=&da=x", "tipo", ""},
      {"zanfo://localhost/assistenza?tipo=%E2%82", "tipo", "\xEF\xBF\xBD"},
      {"zanfo://localhost/assistenza?tipo=x%E2%82", "tipo", "x\xEF\xBF\xBD"},
      {"zanfo://localhost/assistenza?da=%zz", "da", "%zz"},
      {"zanfo://localhost/assistenza?da=%4", "da", "%4"},
      {"zanfo://localhost/assistenza?da=100%", "da", "100%"},
      {"zanfo://localhost/assistenza?d%61=%C3%A8", "da", "\xC3\xA8"},  // names are decoded too
      {"zanfo://localhost/assistenza?da=a=b", "da", "a=b"},
      {"zanfo://localhost/assistenza?DA=x", "da", std::nullopt},
      {"zanfo://localhost/assistenza?da=x#y", "da", "x"},
  };
  // The first of two equal names wins, and a pair splits at its first '=', so da=a=b gives "a=b".
  // Malformed escapes such as %zz stay as written, but a cut-off UTF-8 sequence (%E2%82) becomes
  // one U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(pages::query_param(c.url, c.name), c.want) << c.url;
}

TEST(AppScheme, LocalizePage) {
  // The Italian text is the search key, followed by English, French, German and Spanish. Longer
  // keys go first whatever their row: were "Riprova" replaced first, "Riprova tra poco" would
  // become "Try again tra poco".
  const PageRow table[] = {
      {"Riprova", "Try again", "Réessayer", "Erneut versuchen", "Reintentar"},
      {"Riprova tra poco", "Retry soon", "Bientôt", "Gleich", "Pronto"},
      {"ab", "AB", "ab", "ab", "ab"},
      {"cd", "ab", "cd", "cd", "cd"},  // same length as "ab": applied after it, sees what it wrote
  };
  const std::string tmpl = "<html lang=\"it\"><p lang=\"it\">Riprova tra poco. Riprova.</p>ab cd Riprovax</html>";
  EXPECT_EQ(pages::localize_page(tmpl, table, i18n::IT), tmpl);
  // Only the html tag's lang changes; the paragraph keeps "it". "ab" becomes "AB" before "cd"
  // becomes "ab", so that new "ab" survives. Keys match inside words as well: "Riprovax" gives
  // "Try againx".
  EXPECT_EQ(pages::localize_page(tmpl, table, i18n::EN),
            "<html lang=\"en\"><p lang=\"it\">Retry soon. Try again.</p>AB ab Try againx</html>");
  EXPECT_EQ(pages::localize_page(tmpl, table, i18n::FR),
            "<html lang=\"fr\"><p lang=\"it\">Bientôt. Réessayer.</p>ab cd Réessayerx</html>");

  // A replacement holding its own search text is not searched again.
  const PageRow grow[] = {{"a", "aa", "aa", "aa", "aa"}};
  EXPECT_EQ(pages::localize_page("aXa", grow, i18n::DE), "aaXaa");

  EXPECT_EQ(pages::start_page(i18n::IT), assets::asset("pages/avvio.html"));
  EXPECT_EQ(pages::unreachable_page(i18n::IT), assets::asset("pages/non_raggiungibile.html"));
  const std::string de = pages::start_page(i18n::DE);
  EXPECT_NE(de.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(de.find("Zanfo PDF wird geladen…"), std::string::npos);
  // The ellipsis separates the two texts: the visible one ends with it and is translated, the
  // label checked next lacks it.
  EXPECT_EQ(de.find("Download di Zanfo PDF…"), std::string::npos);
  EXPECT_NE(de.find("aria-label=\"Download di Zanfo PDF\""), std::string::npos);  // the label stays Italian

  // Each language leaves no Italian text of the unreachable page behind.
  for (i18n::UiLanguage lang : {i18n::EN, i18n::FR, i18n::DE, i18n::ES}) {
    const std::string page = pages::unreachable_page(lang);
    // The surrounding > < and quotes check the word both as element text and as a script string.
    for (const char* it : {"raggiungibile</h1>", "Controlla", "Connessione in corso", "Ancora non", ">Riprova<",
                           "'Riprova'", "Download di Zanfo PDF…"})
      EXPECT_EQ(page.find(it), std::string::npos) << int(lang) << ' ' << it;
  }
  const std::string fr = pages::unreachable_page(i18n::FR);
  for (const char* want : {"Zanfo est inaccessible", ">Réessayer<", "'Toujours inaccessible. Réessayez dans quelques instants.'",
                           "'Connexion…'"})
    EXPECT_NE(fr.find(want), std::string::npos) << want;
}

TEST(AppScheme, DataRecordsCannotCloseTheirScript) {
  const std::string json = R"({"a":"</script><script>alert(1)</script>","b":"<!-- x"})";
  const std::string page = pages::fill_data_page(
      "<html lang=\"__LANG__\"><title>__TITLE__</title><script>var d = __DATI__; var e = __DATI__;</script>", "fr",
      "Titre", json);
  const std::string safe = R"({"a":"<\/script><script>alert(1)<\/script>","b":"\u003c!-- x"})";
  EXPECT_EQ(page, "<html lang=\"fr\"><title>Titre</title><script>var d = " + safe + "; var e = " + safe +
                      ";</script>");
  // Text already escaped holds no "</", so a second pass adds no further backslash.
  EXPECT_EQ(pages::script_safe_json("<\\/"), "<\\/");
}

TEST(AppScheme, ReceivedNoticeShowsTheNameLiterally) {
  platform::HeadlessApplication app;
  auto received = std::make_shared<ReceivedPdfs>();
  app.manage(received);
  struct Case {
    std::optional<std::string> path;
    // The expected text is the last path component, HTML-escaped. No path gives an empty name, and
    // a name that is not valid UTF-8 gives "document.pdf".
    std::string shown;
  } cases[] = {
      {std::nullopt, ""},
      {"/home/u/Scaricati/a&b <c> \"d\" 'e'.pdf", "a&amp;b &lt;c&gt; &quot;d&quot; &#39;e&#39;.pdf"},
      {"/tmp/{5} {1}.pdf", "{5} {1}.pdf"},  // slots are filled once
      {"/tmp/bad\xFF.pdf", "document.pdf"},
  };
  for (const auto& c : cases) {
    // The test shares this object with the application, so each request must read the path anew
    // rather than reuse an earlier page.
    received->last_received = c.path;
    platform::SchemeRequest req;
    req.url = "zanfo://localhost/ricevuto/preferenze";  // the notice comes first in the table
    const std::string page = pages::serve_app_page(app, req).body;
    // The name appears in a quoted attribute and as text, which is why quotes need escaping along
    // with & and <.
    EXPECT_NE(page.find("<div class=\"nome\" title=\"" + c.shown + "\">" + c.shown + "</div>"), std::string::npos)
        << page;
  }
  const std::string de = pages::received_page(&app, i18n::DE);
  for (const char* want : {"<html lang=\"de\">", "<strong>Datei empfangen</strong>", "aria-label=\"Schließen\"",
                           ">Öffnen</button>", "Diese Meldung nicht mehr anzeigen</label>",
                           "src=\"data:image/png;base64,iVBORw0KGgo"})
    EXPECT_NE(de.find(want), std::string::npos) << want;
  // Without an application the notice is still built, and no numbered slot may remain unfilled.
  const std::string en = pages::received_page(nullptr, i18n::EN);
  for (char d = '0'; d <= '9'; ++d) EXPECT_EQ(en.find(std::string("{") + d + "}"), std::string::npos) << d;
}
