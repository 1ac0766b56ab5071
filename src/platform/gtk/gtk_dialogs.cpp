// Native dialogs on GTK: GtkMessageDialog and GtkFileChooserDialog, modal to
// the calling window and never run in a nested loop.
#include <fmt/format.h>

#include <cstdlib>
#include <deque>
#include <set>

#include "platform/gtk/gtk_internal.h"
#include "util/json.h"
#include "util/log.h"
#include "util/test_switches.h"

namespace zanfo::platform::gtk {

namespace {

// One dialog on screen: its answer is given once, from the response, or as a
// cancel when the dialog goes away without one (its parent was destroyed).
struct MessageCall {
  // May be empty; answer() checks it before calling.
  std::function<void(MessageAnswer)> done;
  bool answered = false;
  // The first answer wins. The flag is set before done runs, so a callback that leads back here,
  // or the destructor later, finds the call already answered.
  void answer(MessageAnswer a) {
    if (answered) return;
    answered = true;
    if (done) done(a);
  }
  // Runs when the last shared_ptr goes, whether that was held by the posted task or by the
  // dialog's data. done can therefore run inside a destructor and must not throw.
  ~MessageCall() { answer(std::nullopt); }
};

struct FileCall {
  std::function<void(FileAnswer)> done;
  bool answered = false;
  void answer(FileAnswer a) {
    if (answered) return;
    answered = true;
    if (done) done(std::move(a));
  }
  // An empty list is how a cancel is told to the caller of a file dialog.
  ~FileCall() { answer({}); }
};

// Underscores are mnemonic markers in button captions.
std::string plain_caption(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// "*.pdf" matching any case: "*.[pP][dD][fF]".
std::string any_case_pattern(const std::string& ext) {
  std::string out = "*.";
  for (char c : ext) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      // ASCII cases differ only in bit 0x20: 'P' is 0x50, setting the bit gives 'p' (0x70),
      // clearing it gives 'P' again.
      char lo = static_cast<char>(c | 0x20), up = static_cast<char>(lo & ~0x20);
      out += '[';
      out += lo;
      out += up;
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A pattern character in the extension is put in brackets to be matched literally: "a*"
      // becomes "*.[aA][*]".
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string parent_label(GtkWindow* dialog) {
  GtkWindow* parent = gtk_window_get_transient_for(dialog);
  if (!parent) return {};
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(parent), "zanfo-label"));
  // A parent without a stored label gives null, which must not reach the std::string constructor.
  return label ? label : "";
}

std::string_view mode_name(FileDialogMode m) {
  switch (m) {
    case FileDialogMode::OpenFile: return "open";
    case FileDialogMode::OpenFiles: return "open-many";
    case FileDialogMode::SaveFile: return "save";
    case FileDialogMode::PickFolder: return "folder";
  }
  return "";
}

// ---------------------------------------------------------------- test hook

// A test switch (test builds only) holds a JSON list of answers, taken in
// order by the dialogs as they appear: null closes the dialog without a choice,
// {"button": N} presses a button, {"paths": [...]} chooses files or a folder.
// Each dialog shown while it is set is also written to standard error as
// "[platform] dialog: {...}" with its parent window's label.
struct DialogScript {
  bool active = false;
  std::deque<Json> answers;

  // The switch is read once, on the first call; the queue then lives for the whole process and
  // each answer is used up by one dialog.
  static DialogScript& get() {
    static DialogScript s = [] {
      DialogScript d;
      const char* text = ZANFO_TEST_ENV("ZANFO_TEST_DIALOG_ANSWERS");
      if (!text) return d;
      d.active = true;
      // Parsing without exceptions: bad text gives a value that is not an array. The script stays
      // active with no answers, so dialogs are still logged but wait for a user.
      Json list = Json::parse(text, nullptr, false);
      if (list.is_array())
        for (auto& a : list) d.answers.push_back(a);
      else
        util::log_line("[platform] the dialog answers are not a JSON list");
      return d;
    }();
    return s;
  }

  // nullopt means the list has run out and the dialog is left alone, unlike a JSON null, which
  // closes it.
  std::optional<Json> next() {
    if (answers.empty()) return std::nullopt;
    Json a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

// Must stay at one heap address while registered, since GObject keeps the address of its dialog
// field.
struct Scripted {
  gpointer dialog;  // weak: nulled when the dialog is finalized
  Json answer;
  int polls = 0;
};

// Unregisters the weak pointer before the delete; otherwise GObject would later write null into
// freed memory. A null dialog means GObject has already cleared it.
void drop(Scripted* s) {
  if (s->dialog) g_object_remove_weak_pointer(G_OBJECT(s->dialog), &s->dialog);
  delete s;
}

// A set, so that comparing with the wanted paths ignores order and duplicates. The caller owns
// both the names and the list, so each name is freed once copied, then the nodes.
std::set<std::string> chosen_now(GtkFileChooser* chooser) {
  std::set<std::string> out;
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = list; l; l = l->next) {
    out.insert(static_cast<char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(list);
  return out;
}

// Plays the answer on the dialog as a user would, once it is on screen; a
// file choice waits (at most 5 s) until the chooser shows the files selected.
gboolean play_answer(gpointer p) {
  auto* s = static_cast<Scripted*>(p);
  auto* d = static_cast<GtkWidget*>(s->dialog);
  // The user or a destroyed parent may have ended the dialog between two ticks. Each path that
  // removes the timer drops the state first, as nothing else owns it.
  if (!d || !gtk_widget_get_visible(d)) {
    drop(s);
    return G_SOURCE_REMOVE;
  }
  if (s->answer.is_null()) {
    // Closing leads to a negative response that is neither OK nor ACCEPT, so the handlers report a
    // cancel.
    gtk_window_close(GTK_WINDOW(d));
  } else if (s->answer.contains("button")) {
    gtk_dialog_response(GTK_DIALOG(d), s->answer["button"].get<int>());
  } else if (s->answer.contains("paths") && GTK_IS_FILE_CHOOSER(d)) {
    auto* chooser = GTK_FILE_CHOOSER(d);
    std::set<std::string> wanted;
    for (const auto& path : s->answer["paths"]) wanted.insert(path.get<std::string>());
    // Only the first tick makes the choice; later ticks just compare, as the chooser may load the
    // folder and apply the selection later.
    if (s->polls == 0) {
      // A file to be saved may not exist yet, so it cannot be selected: "/tmp/a.txt" is entered as
      // folder "/tmp" and name "a.txt". Only the first path of the set is used.
      if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE && !wanted.empty()) {
        g_char_ptr dir(g_path_get_dirname(wanted.begin()->c_str()));
        g_char_ptr base(g_path_get_basename(wanted.begin()->c_str()));
        gtk_file_chooser_set_current_folder(chooser, dir.get());
        gtk_file_chooser_set_current_name(chooser, base.get());
      } else {
        for (const auto& w : wanted) gtk_file_chooser_select_filename(chooser, w.c_str());
      }
    }
    // Each mismatch counts one tick. At 150 ms a tick, the hundredth comes after about 15 s and
    // accepts whatever is selected then.
    if (chosen_now(chooser) != wanted && ++s->polls < 100) return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  }
  // An answer of no known shape also ends here, leaving the dialog open for a user.
  drop(s);
  return G_SOURCE_REMOVE;
}

void script_dialog(GtkWidget* dialog, Json shown) {
  auto& script = DialogScript::get();
  if (!script.active) return;
  shown["parent"] = parent_label(GTK_WINDOW(dialog));
  // Logged before an answer is taken, so a dialog shows up in the log even when the list is empty.
  util::logf("[platform] dialog: {}", util::dump_json(shown));
  auto answer = script.next();
  if (!answer) return;
  auto* s = new Scripted{dialog, std::move(*answer)};
  // Registered before the timer starts, so a dialog finalized before the first tick is seen as
  // null there.
  g_object_add_weak_pointer(G_OBJECT(dialog), &s->dialog);
  g_timeout_add(150, play_answer, s);
}

}  // namespace

// ---------------------------------------------------------------- dialogs

GtkWindow* GtkDialogs::parent_window(const std::string& label) const {
  if (label.empty()) return nullptr;
  auto w = app_.find(label);
  if (!w || !w->toplevel()) return nullptr;
  return GTK_WINDOW(w->toplevel());
}

void GtkDialogs::show_message(const MessageDialogOptions& opts, std::function<void(MessageAnswer)> done) {
  auto call = std::make_shared<MessageCall>();
  call->done = std::move(done);
  // The options are captured by value because the task may run after the caller's reference has
  // ended. `this` is a plain pointer, so this object must outlive the task. If the task is
  // destroyed without running, the call's destructor still answers.
  app_.loop()->post([this, opts, call] { build_message(opts, call); });
}

void GtkDialogs::build_message(const MessageDialogOptions& opts, std::shared_ptr<void> holder) {
  // The header declares the parameter as shared_ptr<void> because the call type is local to this
  // source. The cast is unchecked and relies on show_message passing a MessageCall.
  auto call = std::static_pointer_cast<MessageCall>(holder);
  GtkWindow* parent = parent_window(opts.parent);
  GtkMessageType type = opts.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                        : opts.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                          : GTK_MESSAGE_INFO;
  auto flags = parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0);
  // The message goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* d = gtk_message_dialog_new(parent, flags, type, opts.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE,
                                        "%s", opts.message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), opts.title.c_str());
  // The index serves as the response id: {"Yes", "No"} respond with 0 and 1. GTK's own ids are
  // negative and cannot collide with these.
  for (std::size_t i = 0; i < opts.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(d), plain_caption(opts.buttons[i]).c_str(), static_cast<gint>(i));
  std::size_t count = opts.buttons.empty() ? 1 : opts.buttons.size();

  struct Box {
    std::shared_ptr<MessageCall> call;
    std::size_t count;
  };
  auto* box = new Box{call, count};
  // The dialog owns the box and frees it with itself, which is what triggers the cancel when no
  // response came.
  g_object_set_data_full(G_OBJECT(d), "zanfo-call", box, [](gpointer p) { delete static_cast<Box*>(p); });
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                     auto* b = static_cast<Box*>(p);
                     MessageAnswer a;
                     // GTK's own OK button counts as button 0. With three buttons, 2 is answered
                     // as 2, while 3 or a negative id such as a closed window leaves the answer
                     // empty.
                     if (response == GTK_RESPONSE_OK) a = 0;
                     else if (response >= 0 && static_cast<std::size_t>(response) < b->count) a = static_cast<std::size_t>(response);
                     b->call->answer(a);
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }),
                   box);
  gtk_widget_show(d);
  Json shown = {{"kind", "message"}, {"title", opts.title}, {"message", opts.message}, {"buttons", opts.buttons}};
  // Comes after the show, since play_answer gives up on a dialog that is not visible.
  script_dialog(d, std::move(shown));
}

void GtkDialogs::show_file_dialog(const FileDialogOptions& opts, std::function<void(FileAnswer)> done) {
  auto call = std::make_shared<FileCall>();
  call->done = std::move(done);
  // Same hand-over as in show_message, with the same lifetime rules.
  app_.loop()->post([this, opts, call] { build_file_dialog(opts, call); });
}

void GtkDialogs::build_file_dialog(const FileDialogOptions& opts, std::shared_ptr<void> holder) {
  auto call = std::static_pointer_cast<FileCall>(holder);
  GtkWindow* parent = parent_window(opts.parent);
  // The defaults serve both open modes, which differ only in the multiple selection set below.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (opts.mode == FileDialogMode::SaveFile) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  } else if (opts.mode == FileDialogMode::PickFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  }
  // The captions in GTK's own translations.
  GtkWidget* d = gtk_file_chooser_dialog_new(opts.title.c_str(), parent, action, g_dgettext("gtk30", "_Cancel"),
                                             GTK_RESPONSE_CANCEL, g_dgettext("gtk30", accept), GTK_RESPONSE_ACCEPT,
                                             nullptr);
  auto* chooser = GTK_FILE_CHOOSER(d);
  // This constructor takes no flags, unlike the message dialog's, so modality and destruction with
  // the parent are set by hand.
  if (parent) {
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
  }
  // The answer consists of file names, so only places with a local path may be chosen.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, opts.mode == FileDialogMode::OpenFiles);
  if (opts.mode == FileDialogMode::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!opts.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, opts.suggested_name.c_str());
  }
  if (!opts.folder.empty()) gtk_file_chooser_set_current_folder(chooser, opts.folder.c_str());
  Json filters = Json::array();
  for (const auto& f : opts.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // A file passes when one of the patterns matches, so {"jpg", "jpeg"} accepts both endings.
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  }

  // A heap copy of the shared_ptr gives the dialog its own share of the call, which outlives this
  // function.
  auto* box = new std::shared_ptr<FileCall>(call);
  g_object_set_data_full(G_OBJECT(d), "zanfo-call", box,
                         [](gpointer p) { delete static_cast<std::shared_ptr<FileCall>*>(p); });
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                     auto& c = *static_cast<std::shared_ptr<FileCall>*>(p);
                     FileAnswer answer;
                     // Other responses, such as Cancel or closing the window, leave the list
                     // empty.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* l = list; l; l = l->next) {
                         answer.emplace_back(static_cast<char*>(l->data));
                         g_free(l->data);
                       }
                       g_slist_free(list);
                     }
                     // Answered before the destroy, so the release of the dialog's share
                     // afterwards does not report a second, empty answer.
                     c->answer(std::move(answer));
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }),
                   box);
  gtk_widget_show(d);
  Json shown = {{"kind", "file"}, {"mode", mode_name(opts.mode)}, {"title", opts.title},
                {"name", opts.suggested_name}, {"filters", filters}};
  script_dialog(d, std::move(shown));
}

}  // namespace zanfo::platform::gtk
