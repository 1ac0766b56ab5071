#pragma once
// The recent documents: the list rules, recenti.json and the two commands.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/table.h"
#include "lib/records.h"

namespace zanfo::commands {

inline constexpr std::size_t MAX_RECENTS = 10;

// Puts the entry first (the same kind and id leave the list), keeps ten,
// writes recenti.json and rebuilds the menu; failures are logged.
void add_recent(platform::Application& app, const RecentDocument& doc);
// recenti.json: pretty JSON, "[]" for none; the folder is created first.
std::expected<void, std::string> save_recents(const std::filesystem::path& path,
                                              const std::vector<RecentDocument>& list);
std::string recents_json(const std::vector<RecentDocument>& list);

void add_recent_document(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void clear_recent_documents(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
