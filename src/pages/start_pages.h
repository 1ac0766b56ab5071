#pragma once
#include <string>

#include "i18n/language.h"

namespace zanfo::pages {

// The start page of a new editor window and the editor-unreachable page.
std::string start_page(i18n::UiLanguage lang);
std::string unreachable_page(i18n::UiLanguage lang);

}  // namespace zanfo::pages
