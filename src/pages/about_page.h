#pragma once
// The About page: versions, the news of this version, the product links, the
// suite's modules and the choice to stop opening it after updates.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/states.h"
#include "i18n/language.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace pages {

// The news lines of one language's novita.txt as markup: an empty text when
// there is no item.
std::string about_news_html(std::string_view text);

// Replaces every "%%NAME%%" of the map in one pass: inserted values are not
// searched again; unknown names stay as written.
std::string fill_placeholders(std::string_view tmpl, const std::map<std::string, std::string, std::less<>>& values);

// The page; `build` counts only when the query has neither buildTime nor buildId.
std::string about_html(const std::optional<std::string>& build, const EditorVersionInfo& version, bool auto_open,
                       i18n::UiLanguage lang);

// The page for an app-scheme URL: its query, informazioni.json, the UI language.
std::string about_page(const platform::Application* app, std::string_view url, i18n::UiLanguage lang);

}  // namespace pages
}  // namespace zanfo
