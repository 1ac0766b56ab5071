/*
 * Keeps the Preferences, MCP console and support windows to one per label: a builder first tries
 * bring_forward and creates a window only when that fails. The posting functions queue a builder
 * on the event loop and report only whether queuing worked, so a failed creation reaches the log
 * and not the caller. A slot behind a mutex holds the latest request for the MCP tab, which
 * mcp_open_preferences stores before it reloads or opens the page and which
 * mcp_tab_request_sequence answers while it is fresh.
 */
#include "menu/aux_windows.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "context/url.h"
#include "i18n/language.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::menu {

using i18n::Texts;
using platform::Application;

namespace {

constexpr Texts PREFERENCES_TITLE = {"Preferenze", "Preferences", "Préférences", "Einstellungen", "Preferencias"};
constexpr Texts CONSOLE_TITLE = {"Console MCP", "MCP Console", "Console MCP", "MCP-Konsole", "Consola MCP"};
constexpr Texts SUPPORT_TITLE = {"Richiedi assistenza", "Request support", "Demander de l\u2019aide",
                                 "Support anfragen", "Solicitar soporte"};

// Grows by one per request, so two requests recorded within the same second still have different
// numbers.
std::atomic<std::uint64_t> MCP_TAB_SEQUENCE{1};
struct TabRequest {
  std::mutex mu;
  std::optional<std::pair<std::uint64_t, platform::SteadyTime>> slot;
};
// One slot for the whole process: storing a request replaces the one before it. Reading does not
// clear it, so repeated reads within the time limit give the same number.
TabRequest MCP_TAB_REQUEST;

void create_logged(Application& app, const platform::WindowOptions& opts, std::string_view item) {
  if (auto made = app.create_window(opts); !made) util::log_menu_item_error(item, made.error());
}

}  // namespace

std::string preferences_title() { return std::string(i18n::pick(PREFERENCES_TITLE)); }

std::string support_window_url(const std::string& type, const std::string& source) {
  // Encoding keeps a "&" or "=" inside a value from being read as query syntax. Type "tecnica" and
  // source "main" give ?tipo=tecnica&da=main.
  return "zanfo://localhost/assistenza?tipo=" + util::percent_encode(type) + "&da=" + util::percent_encode(source);
}

void build_preferences_window(Application& app) {
  if (bring_forward(app, PREFERENCES_LABEL)) return;
  // The parsed result is dropped; this only checks the address before a window is made with the
  // original text.
  if (!context::parse_url_view(PREFERENCES_URL)) return util::log_menu_item_error("edit.preferences", "url preferenze");
  platform::WindowOptions o;
  o.label = PREFERENCES_LABEL;
  o.url = PREFERENCES_URL;
  o.title = preferences_title();
  o.inner_size = platform::LogicalSize{500, 740};
  o.resizable = false;
  o.minimizable = false;
  o.centered = true;
  create_logged(app, o, "edit.preferences");
}

void reload_preferences_on_focus(Application& app, const platform::WindowEvent& ev) {
  if (ev.label == PREFERENCES_LABEL && ev.kind == platform::WindowEventKind::Focused)
    if (auto w = app.get_window(ev.label)) w->eval("window.location.reload();");
}

void open_mcp_console_window(Application& app) {
  if (bring_forward(app, MCP_CONSOLE_LABEL)) return;
  if (!context::parse_url_view(MCP_CONSOLE_URL)) return;
  platform::WindowOptions o;
  o.label = MCP_CONSOLE_LABEL;
  o.url = MCP_CONSOLE_URL;
  o.title = std::string(i18n::pick(CONSOLE_TITLE));
  o.inner_size = platform::LogicalSize{980, 680};
  o.min_size = platform::LogicalSize{560, 360};
  o.centered = true;
  create_logged(app, o, "window.mcpConsole");
}

void open_support_window(Application& app, const std::string& type, const std::string& source) {
  if (bring_forward(app, SUPPORT_LABEL)) return;
  std::string url = support_window_url(type, source);
  if (!context::parse_url_view(url)) return util::log_menu_item_error("help.support", "invalid support address");
  platform::WindowOptions o;
  o.label = SUPPORT_LABEL;
  o.url = url;
  o.title = std::string(i18n::pick(SUPPORT_TITLE));
  o.inner_size = platform::LogicalSize{600, 720};
  o.min_size = platform::LogicalSize{480, 560};
  o.centered = true;
  create_logged(app, o, "help.support");
}

std::expected<void, std::string> show_preferences_window(Application& app) {
  // The task holds app by reference and runs later, so app must outlive the event loop's queue.
  if (!app.post([&app] { build_preferences_window(app); })) return std::unexpected(std::string("event loop closed"));
  return {};
}

std::expected<void, std::string> open_mcp_console(Application& app) {
  if (!app.post([&app] { open_mcp_console_window(app); })) return std::unexpected(std::string("event loop closed"));
  return {};
}

std::uint64_t record_mcp_tab_request() {
  std::uint64_t seq = MCP_TAB_SEQUENCE.fetch_add(1);
  std::lock_guard l(MCP_TAB_REQUEST.mu);
  MCP_TAB_REQUEST.slot = std::make_pair(seq, platform::steady_now());
  return seq;
}

std::optional<std::uint64_t> mcp_tab_request_sequence() {
  std::lock_guard l(MCP_TAB_REQUEST.mu);
  if (!MCP_TAB_REQUEST.slot) return std::nullopt;
  auto [seq, at] = *MCP_TAB_REQUEST.slot;
  auto now = platform::steady_now();
  // A reading earlier than the stored time counts as age 0. The cast drops fractions, so 9.9
  // seconds counts as 9 and is still answered, while 10.0 seconds gives none.
  auto secs = now < at ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  if (secs > 9) return std::nullopt;
  return seq;
}

void mcp_open_preferences(Application& app, const platform::CommandRequest&, const platform::Responder& r) {
  platform::runtime().spawn([&app, r] {
    // Recorded before the reload and the opening, so that a page loading because of either can
    // already find the request.
    record_mcp_tab_request();
    // Covers a window that already has focus, where bringing it forward may cause no Focused event
    // and so no reload.
    if (auto w = app.get_window(PREFERENCES_LABEL)) w->eval("window.location.reload();");
    auto shown = show_preferences_window(app);
    if (shown)
      r.resolve(nullptr);
    else
      r.reject(shown.error());
  });
}

void mcp_open_console(Application& app, const platform::CommandRequest&, const platform::Responder& r) {
  platform::runtime().spawn([&app, r] {
    auto opened = open_mcp_console(app);
    if (opened)
      r.resolve(nullptr);
    else
      r.reject(opened.error());
  });
}

}  // namespace zanfo::menu
