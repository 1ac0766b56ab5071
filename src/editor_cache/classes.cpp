/*
 * Sorts a request into one of four ways of treating it against the offline copy, from its method,
 * URL, headers, the page it comes from and the editor's origin. classify_request tries the general
 * refusals first and then the path predicates, where the first match wins, so their order carries
 * meaning. The predicates look at paths alone; the builder shares two of them to choose what to
 * download.
 */
#include "editor_cache/classes.h"

#include "util/text.h"

namespace zanfo::editor_cache {

const char* class_name(RequestClass c) {
  switch (c) {
    case RequestClass::Bypass: return "Bypass";
    case RequestClass::Document: return "Document";
    case RequestClass::CacheFirst: return "CacheFirst";
    case RequestClass::NetworkFirst: return "NetworkFirst";
  }
  return "Bypass";
}

// Only "/api/" must stand at the start; the other parts count anywhere, so "/it/auth/login" is
// refused too.
bool is_never_cached(std::string_view path) {
  if (path.starts_with("/api/")) return true;
  for (std::string_view part : {"/auth/", "/_next/webpack-hmr", "/_next/image", "socket.io"})
    if (path.find(part) != std::string_view::npos) return true;
  return false;
}

// "/editor-sw.js" is no editor page, since "/editor" must end there or be followed by a slash;
// "/zanfo/editor" is a bare prefix.
bool is_editor_page_path(std::string_view path) {
  return path == "/editor" || path.starts_with("/editor/") || path.starts_with("/zanfo/editor");
}

bool is_engine_package_path(std::string_view path) {
  return path == "/ocr/manifest.json" || path == "/compress/manifest.json" || path.starts_with("/ocr/pkg/") ||
         path.starts_with("/compress/pkg/");
}

bool is_static_asset_path(std::string_view path) {
  for (std::string_view prefix : {"/_next/static/", "/lib/", "/resource/", "/fabric/", "/fonts/", "/pdfjs/",
                                  "/docx-export/", "/ocr/", "/compress/", "/locales/", "/theme/", "/images/"})
    if (path.starts_with(prefix)) return true;
  // Outside those folders only a file at the root counts: "/favicon.ico" passes by its extension,
  // "/a/b.png" does not.
  std::string_view name = path;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.find('/') != std::string_view::npos) return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = util::ascii_lower(name.substr(dot + 1));
  for (std::string_view e : {"png", "ico", "svg", "webp", "woff", "woff2", "css", "js", "mjs", "wasm"})
    if (ext == e) return true;
  return false;
}

RequestClass classify_request(const EditorCache& cache, const HookRequest& req) {
  if (req.method != "GET") return RequestClass::Bypass;
  auto url = context::parse_url(req.url);
  if (!url) return RequestClass::Bypass;
  for (const auto& [name, value] : context::form_pairs(url->query))
    if (name == "_rsc") return RequestClass::Bypass;
  for (const auto& [name, value] : req.headers)
    if (context::iequals(name, "rsc")) return RequestClass::Bypass;
  if (req.is_main_document) {
    if (cache.origin.same_origin(*url) && is_editor_page_path(url->path)) return RequestClass::Document;
    return RequestClass::Bypass;
  }
  if (!req.main_document_url) return RequestClass::Bypass;
  auto page = context::parse_url(*req.main_document_url);
  if (!page || !cache.origin.same_origin(*page) || !is_editor_page_path(page->path)) return RequestClass::Bypass;
  if (!cache.origin.same_origin(*url))
    return url->path.find("/_next/static/") != std::string::npos ? RequestClass::CacheFirst : RequestClass::Bypass;
  if (is_never_cached(url->path)) return RequestClass::Bypass;
  // Must come before the static test, whose "/ocr/" and "/compress/" prefixes would make these
  // paths CacheFirst.
  if (is_engine_package_path(url->path)) return RequestClass::NetworkFirst;
  if (is_static_asset_path(url->path)) return RequestClass::CacheFirst;
  return RequestClass::NetworkFirst;
}

}  // namespace zanfo::editor_cache
