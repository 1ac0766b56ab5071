#pragma once
#include <string>
#include <string_view>

#include "i18n/language.h"
#include "util/json.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace pages {

// The support form's 41 texts in a language.
Json support_page_texts(i18n::UiLanguage lang);
Json support_page_texts();

// The record the support page starts from, for its address.
Json support_page_data(platform::Application* app, std::string_view url, i18n::UiLanguage lang);

// The support request page for an address of the app scheme.
std::string support_page(platform::Application* app, std::string_view url, i18n::UiLanguage lang);

}  // namespace pages
}  // namespace zanfo
