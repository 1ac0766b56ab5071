#pragma once
// Which requests of an editor webview the offline copy serves or keeps.
#include <string_view>

#include "context/url.h"
#include "editor_cache/store.h"
#include "native/https/hook.h"

namespace zanfo::editor_cache {

enum class RequestClass {
  Bypass,        // never answered from the copy nor stored in it
  Document,      // the editor page, loaded as a main document
  CacheFirst,    // a static asset of an editor page
  NetworkFirst,  // another request of an editor page to the editor's origin
};

const char* class_name(RequestClass c);

RequestClass classify_request(const EditorCache& cache, const HookRequest& req);

bool is_never_cached(std::string_view path);
bool is_editor_page_path(std::string_view path);
bool is_engine_package_path(std::string_view path);
bool is_static_asset_path(std::string_view path);

}  // namespace zanfo::editor_cache
