#pragma once
#include <string>

#include "i18n/language.h"

namespace zanfo::pages {

// The MCP console page: the template with the language and the texts; the
// page reads the trace itself through the console commands.
std::string console_page(i18n::UiLanguage lang);
// Its data record: {"lang": code, "texts": {...}} as compact JSON.
std::string console_page_data(i18n::UiLanguage lang);

}  // namespace zanfo::pages
