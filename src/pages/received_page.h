#pragma once
#include <string>

#include "i18n/language.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace pages {

// The received-PDF notice for the last received PDF (an empty name when
// there is none or no application).
std::string received_page(platform::Application* app, i18n::UiLanguage lang);

}  // namespace pages
}  // namespace zanfo
