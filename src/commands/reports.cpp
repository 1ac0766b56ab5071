/*
 * Takes in what editor pages report about their build and version, and answers their questions
 * about connectivity and the shell. A build report pulls an id out of the page's HTML, stores it
 * for that window and makes it the current build, so one window's report can turn the others
 * outdated. Build ids and version texts pass clean_text before they are stored. In the build
 * report the record changes under the mutex, while the menu, the window scripts and the reply wait
 * until it is released.
 */
#include "commands/reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "commands/args.h"
#include "commands/reply.h"
#include "commands/states.h"
#include "commands/thumbnails.h"
#include "lib/hooks.h"
#include "lib/page_commands.h"
#include "util/text.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "rete/connectivity.h"
#include "rete/editor_address.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::commands {

using platform::Application;
using platform::CommandRequest;
using platform::Responder;

namespace {

// Fixed ASCII ranges do not depend on the locale, and the bytes of multi-byte UTF-8 characters
// fail them.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::vector<std::string> outdated_windows(const BuildRecord& b) {
  std::vector<std::string> out;
  for (const auto& [label, _] : b.loaded)
    if (update_available(b, label)) out.push_back(label);
  // Sorted so that two results can be compared directly, whatever order the container gives.
  std::sort(out.begin(), out.end());
  return out;
}

Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

// The limit counts bytes after trimming and is inclusive. Text is refused whole, never cut or
// repaired: with ".-_" allowed, " a1.2 " gives "a1.2" and "a/b" gives nothing.
std::optional<std::string> clean_text(std::string_view text, std::size_t max, std::string_view allowed) {
  std::string t = std::string(util::trim_white_space(text));
  if (t.empty() || t.size() > max) return std::nullopt;
  for (char c : t)
    if (!ascii_alnum(c) && allowed.find(c) == std::string_view::npos) return std::nullopt;
  return t;
}

// Returns the trimmed id itself, not a yes or no.
std::optional<std::string> is_valid_build_id(std::string_view text) { return clean_text(text, 40, ".-_"); }

// Looks in two places, the HTML comment first: "<!--build_v_abc1-->" gives "abc1". A comment that
// is unclosed or holds an invalid id does not end the search, which goes on to the JSON field.
std::optional<std::string> extract_build_id(std::string_view html) {
  constexpr std::string_view COMMENT = "<!--build_v_";
  if (auto start = html.find(COMMENT); start != std::string_view::npos) {
    auto from = start + COMMENT.size();
    if (auto end = html.find("-->", from); end != std::string_view::npos)
      if (auto id = is_valid_build_id(html.substr(from, end - from))) return id;
  }
  constexpr std::string_view ESCAPED = "\\\"b\\\":\\\"build-v-";
  constexpr std::string_view PLAIN = "\"b\":\"build-v-";
  // The escaped form is JSON inside a quoted string, with a backslash before each quote. Neither
  // pattern matches the other's text, and len must follow the one that was found.
  std::size_t at = html.find(ESCAPED);
  std::size_t len = ESCAPED.size();
  if (at == std::string_view::npos) {
    at = html.find(PLAIN);
    len = PLAIN.size();
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = html.substr(at + len);
  // The plain value ends at its quote, the escaped one at the backslash before the quote, so
  // stopping at either serves both. Without an end mark the text is cut off and gives no id.
  auto stop = rest.find_first_of("\"\\");
  if (stop == std::string_view::npos) return std::nullopt;
  return is_valid_build_id(rest.substr(0, stop));
}

// A window that has not reported, or a record without a current build, counts as up to date.
bool update_available(const BuildRecord& b, const std::string& label) {
  auto it = b.loaded.find(label);
  return it != b.loaded.end() && b.build && it->second != *b.build;
}

// Unknown ids appear as null, so both keys are present in every status.
OrderedJson build_status(const BuildRecord& b, const std::string& label) {
  auto it = b.loaded.find(label);
  OrderedJson loaded = it == b.loaded.end() ? OrderedJson(nullptr) : OrderedJson(it->second);
  return OrderedJson{
      {"loaded", loaded}, {"available", OrderedJson(optional_text(b.build))}, {"updateAvailable", update_available(b, label)}};
}

void report_build(Application& app, const CommandRequest& req, const Responder& r) {
  auto updates = app.state<Updates>();
  if (!updates) return r.reject(state_not_managed_text("updates", req.name));
  auto html = string_arg(req, "loadedHtml");
  if (!html) return r.reject(html.error());
  const std::string& label = req.window_label;
  OrderedJson reply;
  bool changed = false;
  std::vector<std::pair<std::string, OrderedJson>> announce;
  {
    std::lock_guard l(updates->mu);
    BuildRecord& b = updates->builds;
    // Taken before the change, since the menu is rebuilt only when the set of outdated windows
    // differs. If A and B run x1 and B reports x2, A becomes outdated; when A then reports x2, the
    // set empties and the menu is rebuilt again.
    auto before = outdated_windows(b);
    // HTML without a valid id leaves the record as it was, and the caller still gets its status.
    if (auto id = extract_build_id(*html)) {
      b.loaded[label] = *id;
      b.build = *id;
    }
    auto after = outdated_windows(b);
    changed = before != after;
    reply = build_status(b, label);
    if (b.build) {
      for (const auto& w : after) {
        auto it = b.notified.find(w);
        // Each window hears of a given build once; a further report of the same build is skipped
        // here, a different build is announced again.
        if (it != b.notified.end() && it->second == *b.build) continue;
        b.notified[w] = *b.build;
        announce.emplace_back(w, build_status(b, w));
      }
    }
  }
  // From here on the mutex is free, so a hook that reads the same state cannot deadlock. The
  // statuses to announce were gathered under the lock for that reason.
  if (changed)
    if (auto h = app.state<Hooks>(); h && h->rebuild_app_menu) h->rebuild_app_menu(app);
  for (const auto& [w, status] : announce) {
    auto window = app.get_window(w);
    // The window may have closed since its label was recorded.
    if (!window) continue;
    Json detail{{"available", status["available"]}, {"loaded", status["loaded"]}};
    window->eval(update_available_script(util::dump_json(detail)));
  }
  r.resolve(reply);
}

void report_editor_version(Application& app, const CommandRequest& req, const Responder& r) {
  auto state = app.state<EditorVersion>();
  if (!state) return r.reject(state_not_managed_text("versione", req.name));
  auto version = string_arg(req, "version");
  if (!version) return r.reject(version.error());
  auto radaee = opt_string_arg(req, "radaee");
  if (!radaee) return r.reject(radaee.error());
  auto build_time = opt_string_arg(req, "buildTime");
  if (!build_time) return r.reject(build_time.error());
  auto build_id = opt_string_arg(req, "buildId");
  if (!build_id) return r.reject(build_id.error());
  // All arguments are read and the version checked before anything is stored, so a rejected
  // request changes nothing. The other fields are optional: a missing or invalid one keeps its
  // earlier value.
  auto v = clean_text(*version, 32, ".-_+");
  if (!v) return r.reject("versione non valida");
  std::lock_guard l(state->mu);
  EditorVersionInfo& info = state->version;
  info.version = *v;
  if (*radaee)
    if (auto t = clean_text(**radaee, 32, ".-_+")) info.radaee = *t;
  if (*build_time)
    if (auto t = clean_text(**build_time, 40, "-:.TZ+")) info.buildTime = *t;
  if (*build_id)
    if (auto t = clean_text(**build_id, 64, ".-_")) {
      // Exactly 40 hex digits are shortened to the first 8; an id of any other form is stored in
      // full.
      bool hex = t->size() == 40 && std::all_of(t->begin(), t->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
      info.buildId = hex ? t->substr(0, 8) : *t;
    }
  r.resolve(nullptr);
}

void report_offline_copy(Application&, const CommandRequest& req, const Responder& r) {
  auto available = bool_arg(req, "available");
  if (!available) return r.reject(available.error());
  r.resolve(nullptr);
}

void connectivity_state(Application& app, const CommandRequest&, const Responder& r) {
  auto now = rete::connectivity_snapshot();
  // With no result yet, the check is started and null is answered at once, so the page does not
  // wait for it.
  if (!now) {
    rete::spawn_connectivity_check(app);
    return r.resolve(nullptr);
  }
  std::string json;
  rete::connectivity_json(now->online, now->probed, json);
  // The text is parsed again so that the page receives a JSON value, not a string holding JSON.
  r.resolve(OrderedJson::parse(json));
}

// The label and the responder are copied because the thread may outlive this call; app is held by
// reference and must outlive the thread. The answer is given from that thread.
void retry_editor(Application& app, const CommandRequest& req, const Responder& r) {
  // The probe may take its whole 2 s limit: never on the main thread.
  platform::spawn_detached([&app, label = req.window_label, r] {
    auto moved = rete::retry_editor(app, label);
    if (!moved) return r.reject(moved.error());
    r.resolve(*moved);
  });
}

void is_veverid_shell(Application&, const CommandRequest&, const Responder& r) {
  // "linux": the page may branch on the platform, and none of the macOS
  // services (Quick Look, the Finder) is here.
  r.resolve(OrderedJson{{"shell", "zanfo-desktop"},
                        {"platform", "linux"},
                        {"editor_url", rete::EDITOR_URL()},
                        {"settings", OrderedJson{{"thumbnail_logging", thumbnail_logging_json()}}}});
}

// An argument error rejects the command before anything is logged.
void debug_log(Application&, const CommandRequest& req, const Responder& r) {
  auto message = string_arg(req, "message");
  if (!message) return r.reject(message.error());
  util::log_line("\n[WEBVIEW] " + util::log_message(*message));
  r.resolve(nullptr);
}

}  // namespace zanfo::commands
