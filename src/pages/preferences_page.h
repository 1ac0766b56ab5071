#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/language.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace pages {

// The autoOpen flag of informazioni.json; true on any failure.
bool about_auto_open(const platform::Application* app);

// One settings row: icon, then the label and its note, then the control.
std::string settings_row(std::string_view icon, std::string_view label, std::string_view note,
                         std::string_view note_id, std::string_view control);
std::string status_tag(std::string_view text, std::string_view cls);
std::string language_flag(std::string_view code);
std::string_view language_name(std::string_view code);

// The Preferences page in a language.
std::string preferences_page(platform::Application* app, i18n::UiLanguage lang);

// The assistant tab's panel (slot of the Preferences page).
std::string mcp_panel(i18n::UiLanguage lang);

}  // namespace pages
}  // namespace zanfo
