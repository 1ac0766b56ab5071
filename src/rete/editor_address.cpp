/*
 * Builds the editor's address from the build settings and two environment variables. ZANFO_EDITOR
 * selects the origin, to which EDITOR_PATH_QUERY is appended; EDITOR_URL keeps the first result
 * for the life of the process.
 */
#include "rete/editor_address.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "context/url.h"
#include "util/text.h"

#ifndef ZANFO_EDITOR_DEV_ORIGIN_DEFAULT
#define ZANFO_EDITOR_DEV_ORIGIN_DEFAULT "https://dev.editor.zanfopdf.app"
#endif

namespace zanfo::rete {

namespace {
// EDITOR_PATH_QUERY begins with a slash, so one left on the origin would be doubled.
std::string strip_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

std::string development_editor_origin() {
  const char* v = std::getenv("ZANFO_EDITOR_DEV_ORIGIN");
  // An unset, empty or non-UTF-8 value falls back to the built-in origin.
  if (v && *v && util::is_valid_utf8(v)) return strip_slash(util::trim(v));
  return strip_slash(ZANFO_EDITOR_DEV_ORIGIN_DEFAULT);
}

bool development_editor_selected() {
  const char* v = std::getenv("ZANFO_EDITOR");
  if (!v || !util::is_valid_utf8(v)) return false;
  std::string t = util::ascii_lower(util::trim(v));
  return t == "dev" || t == "sviluppo" || t == "development";
}

std::string production_editor_url() { return production_editor_origin() + EDITOR_PATH_QUERY; }

std::string production_editor_root() {
  std::string origin = production_editor_origin();
  auto url = context::parse_url_view(origin);
  return "https://" + (url ? std::string(url->host) : origin) + "/";
}

std::string editor_url() {
  if (development_editor_selected()) return development_editor_origin() + EDITOR_PATH_QUERY;
  return production_editor_url();
}

const std::string& EDITOR_URL() {
  // Initialised once even with several threads; later changes to the environment have no effect.
  static const std::string url = editor_url();
  return url;
}

std::string editor_origin() {
  const std::string& u = EDITOR_URL();
  auto url = context::parse_url_view(u);
  if (!url) return u;
  return fmt::format("{}://{}", url->scheme, url->authority);
}

}  // namespace zanfo::rete
