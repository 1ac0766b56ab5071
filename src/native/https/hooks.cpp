/*
 * Answers the webview's requests from the offline copy and feeds network answers back into it.
 * Each hook takes EDITOR_CACHE and classifies the request, and the class decides the rest:
 * Document and CacheFirst are looked up before the network, NetworkFirst only once the network has
 * failed, and Bypass is neither served nor stored. Documents share one page key, while the other
 * classes are keyed by their normalized URL.
 */
#include "native/https/hooks.h"

#include <cstdlib>

#include "editor_cache/builder.h"
#include "editor_cache/classes.h"
#include "lib/page_scripts.h"
#include "platform/runtime.h"
#include "util/log.h"
#include "util/test_switches.h"
#include "util/text.h"

namespace zanfo::native::https {

using editor_cache::CacheEntry;
using editor_cache::EDITOR_CACHE;
using editor_cache::RequestClass;

namespace {

std::optional<HookResponse> answer_from(const HookRequest& req, std::optional<CacheEntry> entry) {
  if (!entry) return std::nullopt;
  return cached_response(req.headers, std::move(*entry));
}

std::optional<std::string> entry_key(const editor_cache::EditorCache& cache, const HookRequest& req, RequestClass c) {
  // The request's URL plays no part for a Document, so each address of that class finds the same
  // stored page.
  if (c == RequestClass::Document) return editor_cache::page_cache_key(cache);
  return editor_cache::normalize_url(req.url);
}

}  // namespace

std::string page_error_line(std::string_view message) {
  // The limit counts bytes and "…" takes three in UTF-8, so 4096 - 3 = 4093 bytes are left for the
  // text.
  return util::log_text(message, PAGE_ERROR_LINE_LIMIT - std::string_view("…").size());
}

HookResponse cached_response(const HeaderList& request_headers, CacheEntry entry) {
  HookResponse out{std::move(entry.headers), std::move(entry.body), entry.status};
  for (const auto& [name, value] : request_headers) {
    // The stored header may name another origin than the one asking now. Old values are erased
    // before the new one is added, because browsers reject an answer carrying two. Without an
    // Origin field the stored headers go out unchanged.
    if (!context::iequals(name, "origin")) continue;
    std::erase_if(out.headers, [](const auto& h) { return context::iequals(h.first, "access-control-allow-origin"); });
    out.headers.emplace_back("Access-Control-Allow-Origin", value);
    break;
  }
  return out;
}

std::optional<HookResponse> before_network(const HookRequest& req) {
  // With the slash added, a longer host name that merely begins with the sink's text does not
  // match.
  const std::string sink = std::string(PAGE_LOG_SINK) + "/";
  if (req.url.starts_with(sink)) {
    std::string message;
    // The first "d" pair is the report. A URL that does not parse or has no such pair logs an
    // empty one and still gets the 204, so no report reaches the network.
    if (auto u = context::parse_url(req.url)) {
      for (auto& [name, value] : context::form_pairs(u->query))
        if (name == "d") {
          message = std::move(value);
          break;
        }
    }
    util::log_line("[pagina] " + page_error_line(message));
    return HookResponse{{}, {}, 204};
  }
  auto cache = EDITOR_CACHE.get();
  if (!cache) {
    util::log_cache_fmt("before_network senza cache: {}", req.url);
    return std::nullopt;
  }
  RequestClass c = editor_cache::classify_request(*cache, req);
  if (c == RequestClass::Document) {
    auto entry = editor_cache::load_cache_entry(*cache, editor_cache::page_cache_key(*cache));
    if (!entry) return std::nullopt;
    util::log_cache_fmt("pagina dalla cache: {}", req.url);
    bool start = false;
    {
      // Test and set happen under one lock, so of two page loads arriving together only one starts
      // the refresh. The page itself is answered from the entry already loaded, without waiting
      // for it.
      std::lock_guard l(cache->locks->refresh_mu);
      if (!cache->locks->refresh_started) start = cache->locks->refresh_started = true;
    }
    if (start && !platform::spawn_detached([cache, url = req.url] { editor_cache::refresh_offline_copy(*cache, url); })) {
      // Without a thread the next page from the cache tries again.
      std::lock_guard l(cache->locks->refresh_mu);
      cache->locks->refresh_started = false;
    }
    return cached_response(req.headers, std::move(*entry));
  }
  if (c == RequestClass::CacheFirst) {
    auto key = editor_cache::normalize_url(req.url);
    if (!key) return std::nullopt;
    auto entry = editor_cache::load_cache_entry(*cache, *key);
    util::log_cache_fmt("cache-first {} {}", entry ? "trovato" : "MANCA", req.url);
    // A miss returns nullopt, which lets the request go to the network; after_network can then
    // store the answer under the same key.
    return answer_from(req, std::move(entry));
  }
  return std::nullopt;
}

void after_network(const HookRequest& req, std::uint16_t status, const HeaderList& headers, std::string body) {
  auto cache = EDITOR_CACHE.get();
  if (!cache) {
    util::log_cache_fmt("after_network senza cache inizializzata");
    return;
  }
  // An error page, a 304 or a partial answer must not replace a good stored entry.
  if (status != 200) return;
  RequestClass c = editor_cache::classify_request(*cache, req);
  util::log_cache_fmt("rete {} {} {} main={} doc={}", status, editor_cache::class_name(c), req.url, req.is_main_document,
                      req.main_document_url ? "Some(\"" + *req.main_document_url + "\")" : "None");
  // Taken before the body is moved into the entry on the next line. Only a Document needs the
  // text, so other classes skip the conversion.
  std::string html = c == RequestClass::Document ? util::to_utf8_lossy(body) : std::string();
  CacheEntry entry{editor_cache::collect_cacheable_headers(headers), std::move(body), status};
  if (c == RequestClass::CacheFirst || c == RequestClass::NetworkFirst) {
    if (auto key = editor_cache::normalize_url(req.url))
      editor_cache::store_cache_entry_later(cache, std::move(*key), std::move(entry));
  } else if (c == RequestClass::Document) {
    // The closure owns the entry, the text and a share of the cache, so it does not depend on the
    // request that led to it.
    platform::spawn_detached([cache, entry = std::move(entry), html = std::move(html)] {
      editor_cache::first_copy(*cache, entry, html);
    });
  }
}

std::optional<HookResponse> offline_fallback(const HookRequest& req) {
  auto cache = EDITOR_CACHE.get();
  if (!cache) return std::nullopt;
  RequestClass c = editor_cache::classify_request(*cache, req);
  if (c == RequestClass::Bypass) return std::nullopt;
  auto key = entry_key(*cache, req, c);
  if (!key) return std::nullopt;
  return answer_from(req, editor_cache::load_cache_entry(*cache, *key));
}

std::expected<HttpsHook, std::string> make_https_hook() {
  // Tests trust their own upstream authority (in place of the system's).
  const char* ca = ZANFO_TEST_ENV("ZANFO_TEST_CA_FILE");
  // Redirects stay off because proxy_request has to see each 3xx itself, to announce it and to
  // handle its cookies.
  auto client = util::http::Client::create({.max_redirects = 0, .ca_file = ca ? ca : ""});
  if (!client) return std::unexpected(client.error());
  HttpsHook hook;
  hook.before_network = before_network;
  hook.after_network = after_network;
  hook.offline_fallback = offline_fallback;
  hook.client = std::move(*client);
  // Has to agree with after_network, which stores nothing for Bypass: a no here spares the
  // forwarding task from collecting a body that would be dropped.
  hook.stores_answer = [](const HookRequest& req) {
    auto cache = EDITOR_CACHE.get();
    return cache && editor_cache::classify_request(*cache, req) != RequestClass::Bypass;
  };
  return hook;
}

void install_https_hook() {
  if (std::getenv("ZANFO_NO_CACHE")) return;
  auto hook = make_https_hook();
  if (!hook) {
    util::logf("client http{}", hook.error());
    std::exit(1);
  }
  HTTPS_HOOK.set(std::move(*hook));
}

}  // namespace zanfo::native::https
