#pragma once
// Page queries: a value only the editor page knows, asked with a script that
// answers through report_to_shell, and the account the page is signed in to.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/application.h"
#include "util/json.h"

namespace zanfo::support {

inline constexpr std::string_view ACCOUNT_INFO_EXPR = "window.__zanfoAccountInfo && window.__zanfoAccountInfo()";
inline constexpr std::string_view ACCOUNT_EMAIL_EXPR = "window.__zanfoAccountEmail && window.__zanfoAccountEmail()";
inline constexpr std::string_view CONSOLE_EXPR = "window.__zanfoConsoleText && window.__zanfoConsoleText()";

// The script that evaluates the expression and reports its text under the key.
std::string page_query_script(std::string_view key, std::string_view expression);

// Asks the window and waits for its answer: 30 checks, 100 ms apart. Nothing
// when there is no such window, no answer in time or a null answer. Blocks
// the calling thread; never call it on the main thread.
std::optional<std::string> ask_page(platform::Application& app, const std::string& label, const std::string& key,
                                    std::string_view expression);

// Trimmed, no white space, one "@" with a local part before it and a dotted
// domain without empty pieces after it.
bool is_valid_email(std::string_view text);

// {signedIn, email} from the page's account-info answer.
OrderedJson account_info_from_answer(const std::optional<std::string>& answer);

// support_account {source}: never fails once its argument is read.
void support_account(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);

}  // namespace zanfo::support
