#pragma once
#include "platform/schemes.h"

namespace zanfo {
namespace platform {
class Application;
}
namespace pages {
// Answers a request of the app scheme "zanfo".
platform::SchemeResponse serve_app_page(platform::Application& app, const platform::SchemeRequest& req);
}  // namespace pages
}  // namespace zanfo
