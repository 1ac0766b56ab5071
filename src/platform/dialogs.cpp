/*
 * Wraps the toolkit's dialogs twice: as shorthands for native callers, and as a command handler
 * for pages. The shorthands fill in an options struct and adapt the answer to a bool or a single
 * path. A page call goes through dialog_command, which turns the JSON into options with the
 * *_from_page functions, sets the calling window as parent and resolves the responder from the
 * dialog's callback. Malformed options are rejected before a dialog is shown. Both ways rely on
 * the confirming button being the first, index 0.
 */
#include "platform/dialogs.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/application.h"

namespace zanfo::platform {

void show_notice(Application& app, const std::string& parent, const std::string& title, const std::string& message,
                 MessageKind kind) {
  app.dialogs().show_message({.title = title, .message = message, .kind = kind, .parent = parent},
                             [](MessageAnswer) {});
}

void confirm(Application& app, const std::string& parent, const std::string& title, const std::string& message,
             const std::string& ok_label, const std::string& cancel_label, std::function<void(bool)> done) {
  MessageDialogOptions opts{.title = title,
                            .message = message,
                            .kind = MessageKind::Warning,
                            .buttons = {ok_label, cancel_label},
                            .parent = parent};
  // The labels are passed with the confirming one first, so index 0 means yes; the second button
  // and a dialog closed without a choice both give false.
  app.dialogs().show_message(opts, [done = std::move(done)](MessageAnswer a) { done(a && *a == 0); });
}

FileFilter pdf_filter(const std::string& name) { return FileFilter{name, {"pdf"}}; }

namespace {

// Reduces a list answer to the one path that open_file, save_file and pick_folder report; the
// empty list of a cancel becomes nullopt.
std::optional<std::string> first(const FileAnswer& a) {
  if (a.empty()) return std::nullopt;
  return a.front();
}

}  // namespace

void open_file(Application& app, const std::string& parent, const std::string& title, std::vector<FileFilter> filters,
               std::function<void(std::optional<std::string>)> done) {
  FileDialogOptions opts{.mode = FileDialogMode::OpenFile, .title = title, .parent = parent,
                         .filters = std::move(filters)};
  app.dialogs().show_file_dialog(opts, [done = std::move(done)](FileAnswer a) { done(first(a)); });
}

void open_files(Application& app, const std::string& parent, const std::string& title,
                std::vector<FileFilter> filters, std::function<void(FileAnswer)> done) {
  FileDialogOptions opts{.mode = FileDialogMode::OpenFiles, .title = title, .parent = parent,
                         .filters = std::move(filters)};
  // The list goes to the caller unchanged, so a cancel arrives here as an empty list and not as
  // nullopt.
  app.dialogs().show_file_dialog(opts, std::move(done));
}

void save_file(Application& app, const std::string& parent, const std::string& title,
               const std::string& suggested_name, std::vector<FileFilter> filters,
               std::function<void(std::optional<std::string>)> done) {
  FileDialogOptions opts{.mode = FileDialogMode::SaveFile, .title = title, .parent = parent,
                         .filters = std::move(filters), .suggested_name = suggested_name};
  app.dialogs().show_file_dialog(opts, [done = std::move(done)](FileAnswer a) { done(first(a)); });
}

void pick_folder(Application& app, const std::string& parent, const std::string& title,
                 std::function<void(std::optional<std::string>)> done) {
  FileDialogOptions opts{.mode = FileDialogMode::PickFolder, .title = title, .parent = parent};
  app.dialogs().show_file_dialog(opts, [done = std::move(done)](FileAnswer a) { done(first(a)); });
}

// ---------------------------------------------------------------- page calls

namespace {

// A member that is absent or null counts as not given.
const Json* member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  // The pointer leads into obj itself, so it holds only as long as obj lives and is not changed.
  return &*it;
}

bool read_string(const Json& obj, const char* name, std::string& out, std::string& error) {
  const Json* v = member(obj, name);
  // A member not given leaves out at the caller's default and still succeeds: {"title": null}
  // reads like {}. A present value of another type fails and sets error.
  if (!v) return true;
  if (!v->is_string()) {
    error = fmt::format("invalid dialog options: `{}` must be a string", name);
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool read_bool(const Json& obj, const char* name, bool& out, std::string& error) {
  const Json* v = member(obj, name);
  if (!v) return true;
  if (!v->is_boolean()) {
    error = fmt::format("invalid dialog options: `{}` must be a boolean", name);
    return false;
  }
  out = v->get<bool>();
  return true;
}

bool read_filters(const Json& obj, std::vector<FileFilter>& out, std::string& error) {
  const Json* v = member(obj, "filters");
  if (!v) return true;
  // Returns false so that each shape check can end with the same text. Filters read before the bad
  // one stay in out, but file_dialog_from_page then drops its options as a whole.
  auto bad = [&] {
    error = "invalid dialog options: `filters` must be a list of {name, extensions}";
    return false;
  };
  if (!v->is_array()) return bad();
  for (const auto& f : *v) {
    if (!f.is_object()) return bad();
    FileFilter filter;
    auto name = f.find("name");
    auto exts = f.find("extensions");
    if (name == f.end() || !name->is_string() || exts == f.end() || !exts->is_array()) return bad();
    filter.name = name->get<std::string>();
    for (const auto& e : *exts) {
      if (!e.is_string()) return bad();
      std::string ext = e.get<std::string>();
      // One leading dot is taken off, as FileFilter holds extensions without it: ".pdf" and "pdf"
      // both give "pdf". A lone "." leaves nothing and is skipped.
      if (ext.starts_with('.')) ext.erase(0, 1);
      if (!ext.empty()) filter.extensions.push_back(std::move(ext));
    }
    out.push_back(std::move(filter));
  }
  return true;
}

}  // namespace

std::optional<FileDialogOptions> file_dialog_from_page(const Json& options, bool save, std::string& error) {
  if (!options.is_null() && !options.is_object()) {
    error = "invalid dialog options: `options` must be an object";
    return std::nullopt;
  }
  // Null options read like an empty object. The conditional makes a temporary, which this
  // reference keeps alive until the function returns.
  const Json& o = options.is_object() ? options : Json::object();
  FileDialogOptions opts;
  bool multiple = false, directory = false;
  std::string default_path;
  // The chain stops at the first failure, so error holds the text of the first bad member.
  if (!read_string(o, "title", opts.title, error) || !read_filters(o, opts.filters, error) ||
      !read_string(o, "defaultPath", default_path, error))
    return std::nullopt;
  // A save call does not look at these two members, so even a wrong type in them is no error
  // there.
  if (!save && (!read_bool(o, "multiple", multiple, error) || !read_bool(o, "directory", directory, error)))
    return std::nullopt;

  if (save) {
    opts.mode = FileDialogMode::SaveFile;
    // A name, a folder, or a folder and a name.
    std::error_code ec;
    std::filesystem::path p(default_path);
    // A trailing slash marks a folder even when it does not exist; without one the disk decides.
    // If /home/a/x.pdf is no folder, it splits into folder /home/a and name x.pdf, while a bare
    // x.pdf becomes just the name. The error code keeps is_directory from throwing and makes a
    // failed look count as no folder.
    if (!default_path.empty() && (default_path.ends_with('/') || std::filesystem::is_directory(p, ec))) {
      opts.folder = default_path;
    } else if (p.has_parent_path()) {
      opts.folder = p.parent_path().string();
      opts.suggested_name = p.filename().string();
    } else {
      opts.suggested_name = default_path;
    }
  } else {
    // directory wins over multiple: with both set, one folder is picked and the page gets a single
    // path.
    opts.mode = directory ? FileDialogMode::PickFolder : multiple ? FileDialogMode::OpenFiles : FileDialogMode::OpenFile;
    opts.folder = default_path;
  }
  return opts;
}

std::optional<MessageDialogOptions> message_dialog_from_page(const Json& args, std::string& error) {
  if (!args.is_object()) {
    error = "invalid dialog options: the arguments must be an object";
    return std::nullopt;
  }
  MessageDialogOptions opts;
  std::string kind, ok, cancel;
  // The message is the one required member, so absent and null are refused here, unlike in
  // read_string. An empty string is accepted.
  const Json* message = member(args, "message");
  if (!message || !message->is_string()) {
    error = "invalid dialog options: `message` must be a string";
    return std::nullopt;
  }
  opts.message = message->get<std::string>();
  if (!read_string(args, "title", opts.title, error) || !read_string(args, "kind", kind, error) ||
      !read_string(args, "okLabel", ok, error) || !read_string(args, "cancelLabel", cancel, error))
    return std::nullopt;
  if (kind.empty() || kind == "info") {
    opts.kind = MessageKind::Info;
  } else if (kind == "warning") {
    opts.kind = MessageKind::Warning;
  } else if (kind == "error") {
    opts.kind = MessageKind::Error;
  } else {
    error = fmt::format("invalid dialog options: unknown kind `{}`", kind);
    return std::nullopt;
  }
  // A cancel label alone still gives two buttons, with "OK" first, so that index 0 stays the
  // confirming one. An ok label alone gives one button, and neither leaves the list empty for the
  // toolkit's own.
  if (!cancel.empty()) {
    opts.buttons = {ok.empty() ? std::string("OK") : ok, cancel};
  } else if (!ok.empty()) {
    opts.buttons = {ok};
  }
  return opts;
}

Json file_answer_to_page(const FileAnswer& answer, bool multiple) {
  if (answer.empty()) return nullptr;
  // A list is returned even for one path, so a page that asked for multiple sees ["/a.pdf"] and
  // not "/a.pdf".
  if (multiple) return Json(answer);
  return answer.front();
}

namespace {

bool dialog_command(Application& app, const SaveChoiceFn& saved, const SaveChoiceFn& opened, const CommandRequest& req,
                    const Responder& r) {
  constexpr std::string_view prefix = "plugin:dialog|";
  if (!std::string_view(req.name).starts_with(prefix)) return false;
  std::string_view what = std::string_view(req.name).substr(prefix.size());
  // Returning false leaves the responder untouched, so the caller can still answer for the
  // unserved name.
  if (what != "open" && what != "save" && what != "message") return false;
  Dialogs& dialogs = app.dialogs();
  const Json& args = req.args.is_object() ? req.args : Json::object();
  std::string error;
  if (what == "message") {
    auto opts = message_dialog_from_page(args, error);
    if (!opts) {
      // The call counts as served once it is rejected, hence true; false would have the layer
      // answer it again as not found.
      r.reject(error);
      return true;
    }
    opts->parent = req.window_label;
    // The callback holds its own copy of the responder, which keeps the call open until the dialog
    // answers. If the callback is destroyed without being run, the last copy rejects the call.
    dialogs.show_message(*opts, [r](MessageAnswer a) { r.resolve(a && *a == 0); });
    return true;
  }
  auto it = args.find("options");
  // Missing options are passed as null, which file_dialog_from_page takes as none given.
  auto opts = file_dialog_from_page(it == args.end() ? Json() : *it, what == "save", error);
  if (!opts) {
    r.reject(error);
    return true;
  }
  opts->parent = req.window_label;
  // Taken from the mode and not from the page's flag, so a folder choice made with multiple set
  // answers with one path.
  bool multiple = opts->mode == FileDialogMode::OpenFiles;
  bool save = what == "save";
  SaveChoiceFn heard = save ? saved : opened;
  // The answer may come after this function has returned, so the listener and the label are copied
  // and nothing refers to req.
  dialogs.show_file_dialog(*opts, [r, multiple, save, heard, label = req.window_label](FileAnswer a) {
    if (heard && save && !a.empty()) heard(label, a.front());
    // This also covers a picked folder, since "open" with directory set takes the same way. A
    // cancel has no paths, so nothing is heard.
    if (heard && !save)
      for (const auto& path : a) heard(label, path);
    r.resolve(file_answer_to_page(a, multiple));
  });
  return true;
}

}  // namespace

CommandHandler dialog_plugin(Application& app, SaveChoiceFn saved, SaveChoiceFn opened) {
  // The application is held by reference and must outlive the handler; the two listeners are moved
  // in and belong to it.
  return [&app, saved = std::move(saved), opened = std::move(opened)](const CommandRequest& req, const Responder& r) {
    return dialog_command(app, saved, opened, req, r);
  };
}

}  // namespace zanfo::platform
