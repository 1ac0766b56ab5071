#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "i18n/language.h"
#include "platform/schemes.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace pages {

inline constexpr std::string_view MINIMAL_PAGE = "<!DOCTYPE html><title>Zanfo</title>";
inline constexpr std::string_view PAGE_CONTENT_TYPE = "text/html; charset=utf-8";

// One translated text of a page: the Italian text searched in the template,
// then its replacements, in UiLanguage order (it, en, fr, de, es).
using PageRow = i18n::Texts;

// The value of the first query parameter of that name (form-urlencoded,
// ill-formed UTF-8 read as U+FFFD); nothing when the URL has no such one.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

// The URL's path: before any '?' or '#', "/" when empty.
std::string url_path(std::string_view url);

// The template in a language: the first lang="it" takes the language's code,
// then each row, longest Italian text first, replaces every occurrence.
std::string localize_page(std::string_view tmpl, std::span<const PageRow> table, i18n::UiLanguage lang);
std::string localize_page(std::string_view tmpl, std::span<const PageRow> table);

// A JSON text made safe inside a script element: "</" and "<!--" cannot
// close or confuse it.
std::string script_safe_json(std::string_view json);

// Fills a data page's placeholders: __LANG__, then __TITLE__, then __DATI__.
std::string fill_data_page(std::string_view tmpl, std::string_view lang_code, std::string_view title,
                           std::string_view json);

// Escapes & < > " (not the apostrophe) for attribute values and text.
std::string escape_attribute(std::string_view s);

// Closes the window on Escape unless a handler of the page took the key.
inline constexpr std::string_view CLOSE_ON_ESCAPE_JS =
    "document.addEventListener('keydown', function (e) { if (e.key === 'Escape' && !e.defaultPrevented) { "
    "try { var p = window.__ZANFO_APP__.window.getCurrentWindow().close(); if (p && p.catch) p.catch(function () {}); } "
    "catch (err) { window.close(); } } });";

// Fills the slots "{0}".."{99}" of a template in one pass: a value is never
// searched again, so a file name holding "{5}" stays as it is.
std::string fill_slots(std::string_view tmpl, std::span<const std::string_view> values);

// The page text for a URL of the app scheme, as the router picks it.
std::string build_app_page(platform::Application* app, std::string_view url);

// Answers a request of the app scheme "zanfo": always status 200 with a page.
platform::SchemeResponse serve_app_page(platform::Application& app, const platform::SchemeRequest& req);

}  // namespace pages
}  // namespace zanfo
