#pragma once
#include <string>

namespace zanfo::rete {

// Path and query every editor address carries.
inline constexpr const char* EDITOR_PATH_QUERY = "/editor?shell=zanfo-desktop&v=110";

// Origins (scheme://host[:port]) of the two editors. The production origin is a
// build setting; the development origin is a build setting that
// ZANFO_EDITOR_DEV_ORIGIN overrides at run time.
std::string production_editor_origin();
std::string development_editor_origin();

// True when ZANFO_EDITOR selects the development editor ("dev", "sviluppo",
// "development", trimmed, ASCII case-insensitive).
bool development_editor_selected();

// The production editor address (the context's frontend address).
std::string production_editor_url();
// The HTTPS root address of the production editor's host ("https://host/"),
// whatever ZANFO_EDITOR selects for the windows.
std::string production_editor_root();

// Computes the editor address from the environment (no caching).
std::string editor_url();

// The editor address, computed once per process on first use.
const std::string& EDITOR_URL();

// Origin (scheme://host[:port]) of the chosen editor address.
std::string editor_origin();

}  // namespace zanfo::rete
