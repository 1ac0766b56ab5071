#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "context/url.h"

namespace zanfo::context {

// Which windows (by label glob) and which pages (local, or remote ones
// matching a pattern) hold a list of permissions.
struct Capability {
  std::string identifier;
  std::vector<WindowGlob> windows;
  bool local = false;
  // Its local pages are the app scheme's only: the production editor's
  // origin, local to the others, is not one of them.
  bool app_pages_only = false;
  // Production editor origin first, then the development editor origin.
  std::vector<UrlPattern> remote_urls;
  // Own permission identifiers, then framework and plugin references.
  std::vector<std::string> permissions;
};

// "origin/*": every page of that origin.
std::string origin_pattern(std::string_view origin);

// The five capabilities, in order: default, app-pages, remote-editor,
// mcp-editor, tutorials. The remote patterns are built from the two editor origins; a
// glob or pattern that does not parse is an error.
std::expected<std::vector<Capability>, std::string> make_capabilities(std::string_view production_origin,
                                                                      std::string_view development_origin);

}  // namespace zanfo::context
