#pragma once
// Native dialogs: a message with buttons, a confirmation, open file(s), save
// a file, pick a folder. Every dialog is shown without blocking the caller and
// answers once, on the main thread, while the dialog is still up (so a save
// is written before the dialog goes away). A dialog closed without a choice
// answers as a cancel.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/commands.h"
#include "util/json.h"

namespace zanfo::platform {

class Application;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, any case matches
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  // Captions left to right; none gives one confirming button of the toolkit.
  std::vector<std::string> buttons;
  std::string parent;  // label of the window the dialog belongs to; empty: none
};

// The index of the chosen button; none when closed without a choice.
using MessageAnswer = std::optional<std::size_t>;

enum class FileDialogMode { OpenFile, OpenFiles, SaveFile, PickFolder };

struct FileDialogOptions {
  FileDialogMode mode = FileDialogMode::OpenFile;
  std::string title;
  std::string parent;
  std::vector<FileFilter> filters;
  std::string suggested_name;  // SaveFile: the proposed file name
  std::string folder;          // where the dialog starts; empty: the toolkit's choice
};

// The chosen paths, in the toolkit's order; empty when cancelled.
using FileAnswer = std::vector<std::string>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Any thread; the dialog is built on the main thread.
  virtual void show_message(const MessageDialogOptions& opts, std::function<void(MessageAnswer)> done) = 0;
  virtual void show_file_dialog(const FileDialogOptions& opts, std::function<void(FileAnswer)> done) = 0;
};

// ---- Shorthands for the program's callers.

// A message with one confirming button; the answer is not wanted.
void show_notice(Application& app, const std::string& parent, const std::string& title, const std::string& message,
                 MessageKind kind = MessageKind::Info);
// Two buttons; true only for the confirming one.
void confirm(Application& app, const std::string& parent, const std::string& title, const std::string& message,
             const std::string& ok_label, const std::string& cancel_label, std::function<void(bool)> done);
// The one PDF filter of the program's open and save dialogs.
FileFilter pdf_filter(const std::string& name = "PDF");
void open_file(Application& app, const std::string& parent, const std::string& title, std::vector<FileFilter> filters,
               std::function<void(std::optional<std::string>)> done);
void open_files(Application& app, const std::string& parent, const std::string& title,
                std::vector<FileFilter> filters, std::function<void(FileAnswer)> done);
void save_file(Application& app, const std::string& parent, const std::string& title,
               const std::string& suggested_name, std::vector<FileFilter> filters,
               std::function<void(std::optional<std::string>)> done);
void pick_folder(Application& app, const std::string& parent, const std::string& title,
                 std::function<void(std::optional<std::string>)> done);

// ---- The dialog plugin: the page commands "plugin:dialog|open", "save" and
// "message", each dialog parented to the calling window. The desktop mode
// registers it with Application::add_plugin. `saved` hears each path a save
// dialog answers, with the calling window's label, before the page does;
// `opened` each path an open dialog answers.
using SaveChoiceFn = std::function<void(const std::string& label, const std::string& path)>;
CommandHandler dialog_plugin(Application& app, SaveChoiceFn saved = nullptr, SaveChoiceFn opened = nullptr);

// The options of a page call as dialog options; an error text for a bad shape.
std::optional<FileDialogOptions> file_dialog_from_page(const Json& options, bool save, std::string& error);
std::optional<MessageDialogOptions> message_dialog_from_page(const Json& args, std::string& error);
// The page's answer: null for a cancel, a path, or a list with `multiple`.
Json file_answer_to_page(const FileAnswer& answer, bool multiple);

}  // namespace zanfo::platform
