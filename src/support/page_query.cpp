/*
 * Asks a page for a value and waits for its reply, and builds the account information on top of
 * that. ask_page runs a script in the window; the script sends its result back through a command,
 * and the reply is picked up from the shared PageReplies under window label and key. Because it
 * sleeps between checks, support_account calls it from a blocking job.
 */
#include "support/page_query.h"

#include <fmt/format.h>

#include <thread>

#include "commands/args.h"
#include "commands/states.h"
#include "platform/runtime.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::support {

namespace {

// Checks at 0, 100, ... 2900 ms, so a page that stays silent costs about three seconds.
constexpr int CHECKS = 30;
constexpr std::chrono::milliseconds STEP{100};

// The outer optional is empty while no reply has come; the inner one is empty when the page
// replied with null. Taking a reply also removes it, so it is seen once.
std::optional<std::optional<std::string>> take_answer(PageReplies& replies, const std::string& label,
                                                      const std::string& key) {
  std::lock_guard l(replies.mu);
  auto it = replies.replies.find({label, key});
  if (it == replies.replies.end()) return std::nullopt;
  auto value = std::move(it->second);
  replies.replies.erase(it);
  return value;
}

}  // namespace

std::string page_query_script(std::string_view key, std::string_view expression) {
  // The expression is inserted as code and must be a single JavaScript expression; the key is
  // quoted as a string. Doubled braces are single ones in the result. An exception, null and
  // undefined all arrive as null.
  return fmt::format(
      "(() => {{ let v = null; try {{ v = {}; }} catch (e) {{ v = null; }} window.__zanfoInvoke('report_to_shell', "
      "{{ key: {}, value: v == null ? null : String(v) }}).catch(() => {{}}); }})();",
      expression, util::json_quote(key));
}

std::optional<std::string> ask_page(platform::Application& app, const std::string& label, const std::string& key,
                                    std::string_view expression) {
  auto replies = app.state<PageReplies>();
  if (!replies) return std::nullopt;
  // A late answer of an earlier query must not pass for this one's.
  take_answer(*replies, label, key);
  auto window = app.get_window(label);
  if (!window) return std::nullopt;
  window->eval(page_query_script(key, expression));
  for (int i = 0; i < CHECKS; ++i) {
    // A null reply ends the wait at once too; the caller cannot tell it from silence.
    if (auto answer = take_answer(*replies, label, key)) return *answer;
    std::this_thread::sleep_for(STEP);
  }
  return std::nullopt;
}

bool is_valid_email(std::string_view text) {
  std::string_view t = util::trim_white_space(text);
  for (std::size_t i = 0; i < t.size();)
    if (util::is_white_space(util::next_code_point(t, i))) return false;
  auto at = t.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = t.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  auto pieces = util::split(domain, '.');
  if (pieces.size() < 2) return false;
  for (const auto& p : pieces)
    if (p.empty()) return false;
  return true;
}

OrderedJson account_info_from_answer(const std::optional<std::string>& answer) {
  bool signed_in = false;
  Json email = nullptr;
  if (answer)
    if (auto v = util::parse_json(*answer); v && v->is_object()) {
      if (auto it = v->find("signedIn"); it != v->end() && it->is_boolean()) signed_in = it->get<bool>();
      if (auto it = v->find("email"); it != v->end() && it->is_string()) {
        // Copied within the same expression, while the temporary string the trimmed view points
        // into still exists.
        std::string trimmed(util::trim_white_space(it->get<std::string>()));
        if (is_valid_email(trimmed)) email = trimmed;
      }
    }
  return OrderedJson{{"signedIn", signed_in}, {"email", email}};
}

void support_account(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r) {
  auto source = commands::string_arg(req, "source");
  if (!source) return r.reject(source.error());
  // app is captured by reference and must outlive the job; the label and the responder are copies.
  platform::runtime().spawn_blocking(platform::Pool::Network, [&app, label = *source, r] {
    // A missing window or reply is no error: the answer is then signed out, with a null address.
    auto info = account_info_from_answer(ask_page(app, label, "account-info", ACCOUNT_INFO_EXPR));
    r.resolve(std::move(info));
  });
}

}  // namespace zanfo::support
