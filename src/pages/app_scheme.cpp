#include "pages/app_scheme.h"

namespace zanfo::pages {

// No local page is served yet.
platform::SchemeResponse serve_app_page(platform::Application&, const platform::SchemeRequest&) {
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
}

}  // namespace zanfo::pages
