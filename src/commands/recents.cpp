/*
 * Keeps the recent documents in the Recents state and mirrors them to a settings file. A change is
 * made in memory under the mutex, then written out, and the menu is rebuilt last; file and menu
 * work run with the lock released. Adding logs a failed write and goes on, while clearing rejects
 * the command with it.
 */
#include "commands/recents.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/states.h"
#include "lib/documents.h"
#include "lib/hooks.h"
#include "lib/settings.h"
#include "util/text.h"
#include "platform/application.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace zanfo::commands {

namespace {

std::optional<std::filesystem::path> recents_file() { return settings_file_path("recenti.json"); }

}  // namespace

std::string recents_json(const std::vector<RecentDocument>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& d : list) {
    OrderedJson o = OrderedJson::object();
    // The ordered type keeps insertion order, so entries are written as kind, id, name.
    o["kind"] = d.kind;
    o["id"] = d.id;
    o["name"] = d.name;
    arr.push_back(std::move(o));
  }
  return util::dump_json(arr, 2);
}

std::expected<void, std::string> save_recents(const std::filesystem::path& path,
                                              const std::vector<RecentDocument>& list) {
  // A bare file name has no parent folder, so there is nothing to create.
  if (path.has_parent_path()) {
    if (auto made = util::create_dirs(path.parent_path()); !made)
      return std::unexpected(fmt::format("cartella recenti: {}", made.error()));
  }
  if (auto w = util::replace_settings_file(path, recents_json(list)); !w)
    return std::unexpected(fmt::format("scrittura recenti: {}", w.error()));
  return {};
}

void add_recent(platform::Application& app, const RecentDocument& doc) {
  auto recents = app.state<Recents>();
  if (!recents) return;
  std::vector<RecentDocument> copy;
  {
    std::lock_guard l(recents->mu);
    auto& list = recents->list;
    // Removing the old entry before inserting moves a known document to the front without a
    // duplicate. With ten entries, adding the fifth again keeps ten; adding a new one drops the
    // last.
    std::erase_if(list, [&](const RecentDocument& d) { return d.kind == doc.kind && d.id == doc.id; });
    list.insert(list.begin(), doc);
    if (list.size() > MAX_RECENTS) list.resize(MAX_RECENTS);
    // The copy lets the file be written without holding the lock.
    copy = list;
  }
  if (auto path = recents_file()) {
    if (auto saved = save_recents(*path, copy); !saved) util::log_menu_item_error("recenti", saved.error());
  }
  rebuild_menu(app);
}

void add_recent_document(platform::Application& app, const platform::CommandRequest& req,
                         const platform::Responder& r) {
  auto id = string_arg(req, "id");
  if (!id) return r.reject(id.error());
  auto name = string_arg(req, "name");
  if (!name) return r.reject(name.error());
  // Trimming serves this test only; the id is stored as it was given.
  if (std::string(util::trim_white_space(*id)).empty()) return r.reject("id del documento vuoto");
  // A local path enters the recent documents only as the program delivered it.
  if (id->starts_with('/') && !was_handed_over(app, *id))
    return r.reject(file_not_found_text(*id));
  add_recent(app, RecentDocument{"zanfo", *id, name->empty() ? std::string("document.pdf") : *name});
  r.resolve(nullptr);
}

// Writes an empty array instead of deleting the file. Without a settings path only the list in
// memory is cleared.
void clear_recent_documents(platform::Application& app, const platform::CommandRequest&,
                            const platform::Responder& r) {
  if (auto recents = app.state<Recents>()) {
    std::lock_guard l(recents->mu);
    recents->list.clear();
  }
  if (auto path = recents_file()) {
    if (auto saved = save_recents(*path, {}); !saved) return r.reject(saved.error());
  }
  rebuild_menu(app);
  r.resolve(nullptr);
}

}  // namespace zanfo::commands
