#pragma once
// What the editor page reports (its build, its version) and asks (what the
// shell is), and its log lines.
#include <optional>
#include <string>
#include <string_view>

#include "commands/table.h"
#include "updates/states.h"

namespace zanfo::commands {

// 1..40 of ASCII letters, digits, ".", "-", "_" after trimming.
std::optional<std::string> is_valid_build_id(std::string_view text);
// The build id in the page's report: a "<!--build_v_…-->" comment, else the
// first of the escaped and plain "build-v-" markers.
std::optional<std::string> extract_build_id(std::string_view loaded_html);
// The text trimmed, 1..max bytes of ASCII letters, digits and `allowed`.
std::optional<std::string> clean_text(std::string_view text, std::size_t max, std::string_view allowed);

// {"loaded", "available", "updateAvailable"} of a window; the lock is held.
OrderedJson build_status(const BuildRecord& builds, const std::string& label);
bool update_available(const BuildRecord& builds, const std::string& label);

void report_build(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void report_editor_version(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void report_offline_copy(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void connectivity_state(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
// Task: probes the editor and, when it answers, moves the window to it.
void retry_editor(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void is_veverid_shell(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void debug_log(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
