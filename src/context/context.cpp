/*
 * Assembles the application context once and answers access questions from it. A question is
 * reduced to a window label, a parsed page and whether that page is local; admits then consults
 * the access table for one key, while grants_any walks the capabilities themselves. An empty label
 * or an unparsable address ends in refusal.
 */
#include "context/context.h"

#include <fmt/format.h>

#include <algorithm>

#include "rete/editor_address.h"
#include "util/text.h"

namespace zanfo::context {

bool Context::is_local(const UrlView& page) const {
  // The scheme alone makes a page local, whatever its host; entries for app pages also ask
  // is_app_page, which tests the host.
  return iequals(page.scheme, APP_SCHEME) || config_.frontend_address.same_origin(page);
}

bool Context::admits(std::string_view command_key, std::string_view window_label, std::string_view page_url) const {
  if (window_label.empty()) return false;
  const auto* entries = access_table_.entries(command_key);
  if (!entries) return false;
  auto page = parse_url_view(page_url);
  if (!page) return false;
  return AccessTable::admits(*entries, window_label, *page, is_local(*page));
}

bool Context::grants_any(std::string_view window_label, std::string_view page_url) const {
  if (window_label.empty()) return false;
  auto page = parse_url_view(page_url);
  if (!page) return false;
  bool local = is_local(*page);
  for (const auto& cap : capabilities_) {
    if (cap.permissions.empty()) continue;
    bool window = false;
    for (const auto& g : cap.windows) window = window || g.matches(window_label);
    if (!window) continue;
    // Mirrors the entry rules of AccessTable: a local page is not tried against the remote
    // patterns, even if its address matches one, as a page of the production editor does.
    if (local ? cap.local && (!cap.app_pages_only || is_app_page(*page)) : std::any_of(cap.remote_urls.begin(), cap.remote_urls.end(),
                                        [&](const UrlPattern& p) { return p.matches(*page); }))
      return true;
  }
  return false;
}

std::optional<std::string> Context::check(std::string_view command_key, std::string_view window_label,
                                          std::string_view page_url) const {
  if (admits(command_key, window_label, page_url)) return std::nullopt;
  return not_allowed_text(command_key);
}

std::expected<Context, std::string> generate_context() {
  Context ctx;
  auto config = make_config();
  if (!config) return std::unexpected(config.error());
  ctx.config_ = std::move(*config);

  ctx.manifests_ = framework_and_plugin_manifests();
  ctx.manifests_.emplace(std::string(APP_ACL_KEY), app_permission_manifest());

  // Needs the parsed frontend address, and the table below needs both capabilities and manifests,
  // so these steps cannot be reordered. A failure returns before a context is handed out.
  auto capabilities = make_capabilities(ctx.config_.frontend_address.origin(), rete::development_editor_origin());
  if (!capabilities) return std::unexpected(capabilities.error());
  ctx.capabilities_ = std::move(*capabilities);

  auto table = AccessTable::build(ctx.capabilities_, ctx.manifests_);
  if (!table) return std::unexpected(table.error());
  ctx.access_table_ = std::move(*table);

  auto package = make_package_info();
  if (!package) return std::unexpected(package.error());
  ctx.package_ = std::move(*package);

  ctx.icon_ = default_window_icon();
  return ctx;
}

std::string not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", util::to_utf8_lossy(key));
}

std::string not_found_text(std::string_view key) { return fmt::format("Command {} not found", util::to_utf8_lossy(key)); }

}  // namespace zanfo::context
