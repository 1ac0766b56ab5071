/*
 * Turns a URL of the app scheme into a finished HTML page: the path picks a route, the route's
 * builder returns the text, and the response wraps it with the HTML content type. The other
 * functions are the tools page builders use to read a URL and to fill or translate a template.
 * They keep no state between calls; each takes views and returns a new string, so a template is
 * never changed in place.
 */
#include "pages/app_scheme.h"

#include <algorithm>
#include <vector>

#include "context/url.h"
#include "pages/about_page.h"
#include "pages/console_page.h"
#include "pages/preferences_page.h"
#include "pages/received_page.h"
#include "pages/start_pages.h"
#include "pages/support_page.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::pages {
namespace {

// Route table, tested in this order.
enum class Route { Console, Support, Received, Preferences, Unreachable, Start, About, None };

Route pick_route(std::string_view path) {
  static constexpr std::pair<std::string_view, Route> ROUTES[] = {
      {"console-mcp", Route::Console},       {"assistenza", Route::Support}, {"ricevuto", Route::Received},
      {"preferenze", Route::Preferences},    {"non-raggiungibile", Route::Unreachable},
      {"avvio", Route::Start},               {"informazioni", Route::About},
  };
  // The name may stand anywhere in the path and its case counts: "/avvio" and "/x/avvio.html" both
  // give Start, "/Avvio" gives None. With two names in one path the earlier row wins, so
  // "/preferenze/avvio" gives Preferences. Check a new name against the others for such overlaps.
  for (const auto& [name, route] : ROUTES)
    if (path.find(name) != std::string_view::npos) return route;
  return Route::None;
}

}  // namespace

std::string url_path(std::string_view url) {
  std::size_t end = url.find_first_of("?#");
  std::string_view head = url.substr(0, end);
  std::size_t scheme = head.find("://");
  std::string_view path = head;
  if (scheme != std::string_view::npos) {
    std::size_t slash = head.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : head.substr(slash);
  }
  return path.empty() ? std::string("/") : std::string(path);
}

std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  // A fragment is no part of the query; the decoded bytes are read as UTF-8.
  query = query.substr(0, query.find('#'));
  // Names are compared after decoding, so an escaped name matches too. A parameter present without
  // a value gives an empty text, which callers can tell from nothing.
  for (const auto& [raw_name, raw_value] : context::form_pairs(query))
    if (util::to_utf8_lossy(raw_name) == name) return util::to_utf8_lossy(raw_value);
  return std::nullopt;
}

std::string localize_page(std::string_view tmpl, std::span<const PageRow> table, i18n::UiLanguage lang) {
  std::string page(tmpl);
  if (lang >= i18n::LANGUAGE_CODES.size()) lang = i18n::DEFAULT_LANGUAGE;
  constexpr std::string_view ATTR = "lang=\"it\"";
  if (std::size_t at = page.find(ATTR); at != std::string::npos)
    page.replace(at, ATTR.size(), "lang=\"" + std::string(i18n::LANGUAGE_CODES[lang]) + "\"");
  if (lang == i18n::IT) return page;
  std::vector<const PageRow*> rows;
  rows.reserve(table.size());
  for (const auto& row : table) rows.push_back(&row);
  // Longest first, because a short text may be part of a longer one: with "Apri" replaced before
  // "Apri cartella", the longer row would no longer be found. The stable sort keeps table order
  // among equal lengths.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PageRow* a, const PageRow* b) { return (*a)[i18n::IT].size() > (*b)[i18n::IT].size(); });
  for (const PageRow* row : rows) page = util::replace_all(std::move(page), (*row)[i18n::IT], (*row)[lang]);
  return page;
}

std::string localize_page(std::string_view tmpl, std::span<const PageRow> table) {
  return localize_page(tmpl, table, i18n::current_language());
}

std::string script_safe_json(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // "<" only ever sits inside a JSON string, where "\u003c" reads the same;
    // "</" keeps its documented form.
    if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else if (json.substr(i, 4) == "<!--") {
      out += "\\u003c!--";
      i += 3;
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string fill_data_page(std::string_view tmpl, std::string_view lang_code, std::string_view title,
                           std::string_view json) {
  std::string page(tmpl);
  page = util::replace_all(std::move(page), "__LANG__", lang_code);
  page = util::replace_all(std::move(page), "__TITLE__", title);
  // The JSON goes in last so that a "__TITLE__" or "__LANG__" inside its texts stays as written.
  // It is also the only value escaped here; the language code and title go in unchanged.
  page = util::replace_all(std::move(page), "__DATI__", script_safe_json(json));
  return page;
}

std::string fill_slots(std::string_view tmpl, std::span<const std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size());
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{') {
      // At most two digits are read. For "{12}" n becomes 12, j stops on the brace, and the loop
      // goes on after it. "{}", "{100}" and a number with no value are copied as they stand, and
      // so are the braces of styles and scripts.
      std::size_t j = i + 1, n = 0;
      while (j < tmpl.size() && j < i + 3 && tmpl[j] >= '0' && tmpl[j] <= '9') n = n * 10 + (tmpl[j++] - '0');
      if (j > i + 1 && j < tmpl.size() && tmpl[j] == '}' && n < values.size()) {
        out.append(values[n]);
        i = j;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

std::string escape_attribute(std::string_view s) { return util::html_escape(s, false); }

std::string build_app_page(platform::Application* app, std::string_view url) {
  // Only the path chooses the route, so a page name inside the query has no effect. Pages that
  // take the URL get it whole, query included.
  std::string path = url_path(url);
  switch (pick_route(path)) {
    case Route::Unreachable:
      return unreachable_page(i18n::current_language());
    case Route::Start:
      return start_page(i18n::current_language());
    case Route::Preferences:
      return preferences_page(app, i18n::current_language());
    case Route::Received:
      return received_page(app, i18n::current_language());
    case Route::Console:
      return console_page(i18n::current_language());
    case Route::Support:
      return support_page(app, url, i18n::current_language());
    case Route::About:
      return about_page(app, url, i18n::current_language());
    default:
      // A path no route serves answers the minimal page.
      return std::string(MINIMAL_PAGE);
  }
}

platform::SchemeResponse serve_app_page(platform::Application& app, const platform::SchemeRequest& req) {
  return {200, {{"Content-Type", std::string(PAGE_CONTENT_TYPE)}}, build_app_page(&app, req.url)};
}

}  // namespace zanfo::pages
