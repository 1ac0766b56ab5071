/*
 * Serves assistants' requests in the desktop program: one thread accepts socket connections, and
 * each connection gets its own, which takes its requests one after another. handle_live_connection
 * runs each request on a further thread through dispatch_live_request, and meanwhile passes on
 * progress and watches the client. live_show finds or opens the document's window and waits for
 * its editor; live_run sends a script to that page and waits on a slot for the answer. The Host
 * they share keeps ready editors, pending calls and opened windows, each under its own mutex.
 */
#include "mcp/live/host.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/menu_state.h"
#include "i18n/language.h"
#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "lib/page_commands.h"
#include "lib/setup.h"
#include "lib/states.h"
#include "lib/window_events.h"
#include "lib/windows.h"
#include "mcp/live/socket.h"
#include "mcp/prefs.h"
#include "mcp/server/identity.h"
#include "mcp/server/paths.h"
#include "mcp/server/resolve.h"
#include "menu/states.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "platform/window.h"
#include "util/base64.h"
#include "util/text.h"

namespace zanfo::mcp::live {

namespace {

using Clock = std::chrono::steady_clock;

const char* CLOSED_TEXT = "The Zanfo window of the document was closed.";
const char* SIGN_IN_TEXT =
    "The Zanfo window opened the document, but its editor did not offer MCP: the user may need to sign in to Zanfo "
    "in that window, or this version of the editor cannot work in the window yet.";

EditorError err(const char* code, std::string message) { return EditorError{code, std::move(message)}; }

bool window_exists(platform::Application& app, const std::string& label) { return app.get_window(label) != nullptr; }

// Where live_run waits for its answer. The page's reply, a script error and a reload may race to
// fill it; the first value stays and later ones are ignored. The callbacks share its ownership, so
// one that comes after live_run has returned still finds it alive.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<LiveOutcome> value;
};

// Builds, for id 7, an export without arguments and no base, a call with 7, "exportDocument", {}
// and null. In a page that has not defined the function the script does nothing, and live_run then
// waits until its limit.
std::string call_script(std::uint64_t id, const std::string& operation, const Json& args,
                        const std::optional<Json>& based_on) {
  return fmt::format("window.__zanfoMcpLiveCall && window.__zanfoMcpLiveCall({}, {}, {}, {});", id,
                     util::json_quote(operation), util::dump_json(args),
                     based_on ? util::dump_json(*based_on) : std::string("null"));
}

// A use of a window opened for assistants (a show waiting for its editor, a
// run in it): it is not closed for room meanwhile, and it becomes the most
// recently used. Windows the host did not open are not counted.
class WindowUse {
 public:
  // The list runs from the least to the most recently used, and make_room_for_window searches it
  // from the front: with A, B, C in it, a use of A leaves B, C, A. in_use is a count because uses
  // of one window can overlap, such as several runs queued for it.
  WindowUse(Host& host, std::string label) : host_(host), label_(std::move(label)) {
    std::lock_guard l(host_.windows_mu);
    auto it = std::find_if(host_.windows.begin(), host_.windows.end(),
                           [&](const Host::OpenedWindow& w) { return w.label == label_; });
    if (it == host_.windows.end()) return;
    Host::OpenedWindow w = std::move(*it);
    host_.windows.erase(it);
    ++w.in_use;
    host_.windows.push_back(std::move(w));
  }
  // Looks the entry up by label again: other uses may have moved it meanwhile, or window_gone may
  // have removed it.
  ~WindowUse() {
    std::lock_guard l(host_.windows_mu);
    for (auto& w : host_.windows)
      if (w.label == label_) --w.in_use;
  }
  // A copy would lower the count twice for one raise.
  WindowUse(const WindowUse&) = delete;
  WindowUse& operator=(const WindowUse&) = delete;

 private:
  Host& host_;
  std::string label_;
};

// Has to come before the focus itself: window_focused compares the event's time with this stamp to
// tell the host's own focus from the user's.
void host_focuses(Host& host, const std::string& label) {
  std::lock_guard l(host.windows_mu);
  for (auto& w : host.windows)
    if (w.label == label) w.focused_by_host = Clock::now();
}

void record_opened(Host& host, const std::string& label) {
  std::lock_guard l(host.windows_mu);
  // An entry left under the same label goes first, so each label is listed once. The new one is
  // the most recently used, and its focus stamp is set because a window that opens may take the
  // focus by itself.
  std::erase_if(host.windows, [&](const Host::OpenedWindow& w) { return w.label == label; });
  host.windows.push_back(Host::OpenedWindow{label, false, Clock::now(), 0});
}

// A window without an entry in the menu state counts as having no changes.
bool has_unsaved_changes(platform::Application& app, const std::string& label) {
  auto menus = app.state<Menus>();
  if (!menus) return false;
  std::lock_guard l(menus->mu);
  auto it = menus->windows.find(label);
  return it != menus->windows.end() && it->second.is_dirty;
}

bool close_is_guarded(platform::Application& app) {
  auto close_state = app.state<WindowCloseState>();
  if (!close_state) return false;
  std::lock_guard l(close_state->guard_mu);
  return close_state->guard;
}

// Before another window opens for an assistant: below the limit nothing
// happens; at it the least recently used window the user did not take,
// idle and without unsaved changes, is closed; with none such, the refusal.
std::expected<void, EditorError> make_room_for_window(platform::Application& app, Host& host,
                                                      const LiveLimits& limits) {
  std::vector<Host::OpenedWindow> opened;
  {
    std::lock_guard l(host.windows_mu);
    // Works on a copy, because the checks below go to the application without windows_mu held, and
    // window_gone takes that same mutex itself.
    opened = host.windows;
  }
  std::erase_if(opened, [&](const Host::OpenedWindow& w) {
    if (window_exists(app, w.label)) return false;
    host.window_gone(w.label);
    return true;
  });
  // Windows that are gone no longer count: with a limit of 8, eight on record and one of them gone
  // leave 7, and another may open.
  if (opened.size() < limits.max_assistant_windows) return {};
  // While the guard is set no window is closed for room, so at the limit each candidate is passed
  // over and the refusal follows.
  const bool guarded = close_is_guarded(app);
  for (const auto& w : opened) {
    if (w.taken || w.in_use > 0 || guarded || has_unsaved_changes(app, w.label)) continue;
    auto window = app.get_window(w.label);
    if (!window) continue;
    {
      std::lock_guard l(host.windows_mu);
      auto it = std::find_if(host.windows.begin(), host.windows.end(),
                             [&](const Host::OpenedWindow& o) { return o.label == w.label; });
      // Taken or used meanwhile: the next one.
      if (it == host.windows.end() || it->taken || it->in_use > 0) continue;
      host.windows.erase(it);
      // Closing a window can hand the focus to another one. For this span window_focused ignores
      // focus events, or that other window would count as taken by the user. Set before close(),
      // as the event may follow at once.
      host.quiet_until = Clock::now() + host.own_focus;
    }
    window->close();
    return {};
  }
  return std::unexpected(err(
      codes::UNAVAILABLE,
      fmt::format("Zanfo PDF already has {} windows open for assistants, and each is in use or the user works in "
                  "it: ask the user to close the ones no longer needed, then try again.",
                  limits.max_assistant_windows)));
}

// The editor window of the document when its editor is on the failure page.
std::optional<std::string> failed_window_for(platform::Application& app, const std::string& path) {
  auto documents = app.state<Documents>();
  if (!documents) return std::nullopt;
  for (const auto& e : editor_windows(app)) {
    if (!window_editor_failed(e.label)) continue;
    // A window can have a current path and the path it was opened with; the document is found by
    // either.
    WindowDoc doc = window_doc(*documents, e.label);
    for (const auto& p : {doc.current_path, doc.open_path})
      if (p && same_document_path(*p, path)) return e.label;
  }
  return std::nullopt;
}

std::string editor_failed_text(platform::WebProcessEnd ended) {
  return fmt::format("The Zanfo editor in the window of the document failed: {} Ask the user to look at that window.",
                     web_process_failure_text(ended, i18n::EN));
}

}  // namespace

// Forgets the editor's ready report, so that live_show waits for a new one, and fails the
// operations that ran in the page, since their script is gone with it and would never reply.
void Host::window_reloaded(const std::string& label) {
  {
    std::lock_guard l(ready_mu);
    ready.erase(label);
  }
  std::vector<std::function<void(LiveOutcome)>> failed;
  {
    std::lock_guard l(pending_mu);
    for (auto& [id, call] : pending) {
      // The entry stays; live_run removes it.
      if (call.label == label && call.reply) {
        // Only collected under the lock and called after it: each reply takes its slot's mutex and
        // wakes live_run, which then wants pending_mu to remove its entry.
        failed.push_back(std::move(call.reply));
        call.reply = nullptr;
      }
    }
  }
  for (auto& f : failed) f(EditorError{"UNAVAILABLE", "The Zanfo window reloaded during the operation."});
}

// A focus the host did not cause marks the window as taken, and it is then never closed for room.
// Two spans are left out: the quiet one after a close, and own_focus after the host focused this
// window. With an own_focus of 2 s and a host focus at second 10, an event at 11.5 is ignored and
// one at 12.5 marks the window.
void Host::window_focused(const std::string& label) {
  auto now = Clock::now();
  std::lock_guard l(windows_mu);
  if (now < quiet_until) return;
  for (auto& w : windows)
    if (w.label == label && now - w.focused_by_host > own_focus) w.taken = true;
}

void Host::window_gone(const std::string& label) {
  std::lock_guard l(windows_mu);
  std::erase_if(windows, [&](const OpenedWindow& w) { return w.label == label; });
}

// Gives a copy, so the caller can go through the operations without ready_mu while the page
// reports again or reloads.
std::optional<EditorReady> Host::ready_editor(const std::string& label) {
  std::lock_guard l(ready_mu);
  auto it = ready.find(label);
  if (it == ready.end()) return std::nullopt;
  return it->second;
}

// Binds the window functions that live_show and dispatch_live_request call to the desktop
// program's own ones. Callers hand in this set, so another can take its place without a change to
// either.
LiveServices desktop_live_services() {
  LiveServices s;
  s.current_document = [](platform::Application& app) { return current_veverid_document(app); };
  s.window_for_path = [](platform::Application& app, const std::string& path) { return window_for_path(app, path); };
  s.open_window = [](platform::Application& app, const std::string& path,
                     std::shared_ptr<util::Fd> file) -> std::expected<std::string, WindowOpenFailure> {
    auto answer = platform::on_main<std::expected<std::string, std::string>>(app, [&app, path, file] {
      auto label = open_editor_window(app, path);
      // In the same turn of the loop: the page cannot ask for the document before.
      if (label && file)
        if (auto documents = app.state<Documents>()) {
          std::lock_guard l(documents->mu);
          WindowDoc& doc = documents->windows[*label];
          // The descriptor is attached only when the window's open_path is this very path, so that
          // the path and the open file speak of one document.
          if (doc.open_path == pdf_file_info(path).path) doc.open_file = file;
        }
      return label;
    });
    using Kind = WindowOpenFailure::Kind;
    if (!answer && answer.error() == platform::NoReply::NotPosted)
      return std::unexpected(WindowOpenFailure{Kind::NotPosted, "the event loop is closed"});
    // The loop dropped the closure without running it.
    if (!answer) return std::unexpected(WindowOpenFailure{Kind::NoAnswer, {}});
    if (!*answer) return std::unexpected(WindowOpenFailure{Kind::Failed, answer->error()});
    // Two results lie inside each other: the outer one says whether the main loop ran the closure,
    // the inner one whether the window opened. Both are known to be good here.
    return **answer;
  };
  s.window_has_document = [](platform::Application& app, const std::string& label) {
    return window_has_document(app, label);
  };
  s.focus_window = [](platform::Application& app, const std::string& label) { focus_window(app, label); };
  return s;
}

bool is_pdf_extension(std::string_view ext) { return ext.size() == 3 && util::ascii_lower(ext) == "pdf"; }

void mark_assistant_window(platform::Application& app, Host& host, const std::string& label) {
  {
    std::lock_guard l(host.opened_mu);
    // insert tells whether the label is new, so the title is marked once, however many requests
    // use the window.
    if (!host.opened.insert(label).second) return;
  }
  if (auto w = app.get_window(label)) w->set_title(commands::assistant_window_title(app, label, w->title()));
}

// Gives the label of a window that has the document and a ready editor, and blocks the calling
// thread until then, for about editor_wait at most once the window is found. A window on the
// failure page is restarted, an open one is reused, and otherwise a new one opens. Without reveal
// an open window is not brought forward; a minimised one only asks for attention.
std::expected<std::string, EditorError> live_show(platform::Application& app, const LiveServices& services,
                                                  const std::string& path, bool reveal, const LiveLimits& limits) {
  auto host = app.state<Host>();
  if (!host) return std::unexpected(err(codes::UNAVAILABLE, "the live channel is not managed"));
  std::filesystem::path p(path);
  std::string ext = p.extension().string();
  // extension() keeps the dot, so ".pdf" becomes "pdf"; a name without an extension stays empty
  // and is refused below.
  if (!ext.empty()) ext.erase(0, 1);
  auto not_pdf = [&] {
    return std::unexpected(err(codes::BAD_ARGS, fmt::format("Not a PDF file: {}", server::path_display(p))));
  };
  if (!is_pdf_extension(ext)) return not_pdf();
  // The path was canonical when the MCP side sent it: walked by descriptors,
  // a link anywhere on it (the tree changed since) refuses it, and the file
  // found is the one the window gets.
  auto found_file = server::resolve_path(path, server::Links::Refuse);
  if (!found_file || !S_ISREG(found_file->st.st_mode)) return not_pdf();
  auto opened = server::open_resolved_file(*found_file);
  if (!opened) return not_pdf();
  auto file = std::make_shared<util::Fd>(std::move(*opened));
  const std::string checked = found_file->path.string();

  std::string label;
  // Finding the document's window and opening one are one step: shows of one
  // document at once share its window.
  std::unique_lock show_lock(host->show_mu);
  if (auto failed = failed_window_for(app, checked)) {
    // Its editor gave up: started again, with the file checked here.
    label = *failed;
    auto restarted = platform::on_main<bool>(app, [&app, label, checked, file] {
      if (auto documents = app.state<Documents>()) {
        std::lock_guard l(documents->mu);
        WindowDoc& doc = documents->windows[label];
        // Set in the same turn of the main loop as the restart and before it, so the new page
        // already finds the path and the checked file when it asks for its document.
        doc.open_path = pdf_file_info(checked).path;
        doc.open_file = file;
      }
      restart_failed_editor(app, label);
      return true;
    });
    if (!restarted && restarted.error() == platform::NoReply::NotPosted)
      return std::unexpected(err(codes::UNAVAILABLE, "the event loop is closed"));
    if (!restarted) return std::unexpected(err(codes::UNAVAILABLE, "Zanfo could not open a window."));
    if (reveal) {
      host_focuses(*host, label);
      services.focus_window(app, label);
    }
  } else if (auto found = services.window_for_path(app, checked)) {
    label = *found;
    if (reveal) {
      host_focuses(*host, label);
      services.focus_window(app, label);
    } else if (auto w = app.get_window(label); w && w->is_minimized()) {
      w->request_attention();
    }
  } else {
    // Still under show_mu: two shows at once cannot both count the last free place and open a
    // window each.
    if (auto room = make_room_for_window(app, *host, limits); !room) return std::unexpected(room.error());
    auto shown = services.open_window(app, checked, file);
    if (!shown) {
      const auto& why = shown.error();
      switch (why.kind) {
        case WindowOpenFailure::Kind::NotPosted:
          return std::unexpected(err(codes::UNAVAILABLE, why.text));
        case WindowOpenFailure::Kind::Failed:
          return std::unexpected(err(codes::UNAVAILABLE, fmt::format("Zanfo could not open a window: {}", why.text)));
        case WindowOpenFailure::Kind::NoAnswer:
          return std::unexpected(err(codes::UNAVAILABLE, "Zanfo could not open a window."));
      }
    }
    label = *shown;
    // Only windows opened here go on record. One the user opened has no entry, so it neither
    // counts towards the limit nor is closed for room.
    record_opened(*host, label);
  }
  // Released before the wait below, which can last as long as editor_wait, so that shows of other
  // documents go on meanwhile.
  show_lock.unlock();
  WindowUse use(*host, label);
  mark_assistant_window(app, *host, label);

  auto start = Clock::now();
  for (;;) {
    // A closed window and a failed editor are looked for first in each round, so they are reported
    // at once and not after the full wait.
    if (!window_exists(app, label)) return std::unexpected(err(codes::UNAVAILABLE, CLOSED_TEXT));
    if (auto failed = window_editor_failed(label)) return std::unexpected(err(codes::UNAVAILABLE, editor_failed_text(*failed)));
    // Both must hold: the report tells what the editor can run, and the window needs its document
    // before an operation can work on it.
    if (host->ready_editor(label) && services.window_has_document(app, label)) return label;
    if (Clock::now() - start > limits.editor_wait) return std::unexpected(err(codes::UNSUPPORTED, SIGN_IN_TEXT));
    std::this_thread::sleep_for(limits.editor_poll);
  }
}

// Runs one operation in a window's page and blocks until it is answered, cancelled, timed out or
// its window is gone. The answer comes on another thread, through mcp_live_reply and the
// registered callback. Once the call is registered there is no early return: each outcome passes
// the removal of the entry near the end.
DispatchOutcome live_run(platform::Application& app, const std::string& window, const std::string& operation,
                         const Json& args, const std::map<std::string, std::string>& inputs,
                         const std::optional<Json>& based_on, const ProgressSender& progress,
                         const std::shared_ptr<CancelSignal>& cancel, const LiveLimits& limits) {
  auto host = app.state<Host>();
  if (!host) return std::unexpected(err(codes::UNAVAILABLE, "the live channel is not managed"));
  auto ready = host->ready_editor(window);
  if (!ready) return std::unexpected(err(codes::UNSUPPORTED, SIGN_IN_TEXT));
  // Asked before the lock, so an operation this editor lacks is refused at once and not after the
  // one now running.
  if (std::find(ready->operations.begin(), ready->operations.end(), operation) == ready->operations.end())
    return std::unexpected(err(codes::UNSUPPORTED, fmt::format("The Zanfo editor in the window ({}) cannot run \"{}\" on the open document.",
                                                               ready->version, operation)));
  // Taken before the lock, so the window is not closed for room while this call still waits for
  // its turn.
  WindowUse use(*host, window);
  // A cancelled wait gives up.
  bridge::FairLockHold lock(host->run_lock, cancel);
  if (!lock.held()) return std::unexpected(err(codes::CANCELLED, CANCELLED_TEXT));
  // Each call gets an id of its own, so a late message for a finished call finds no entry and
  // cannot reach a newer one.
  std::uint64_t id = host->next_call_id.fetch_add(1);
  auto slot = std::make_shared<ReplySlot>();
  {
    PendingLiveCall call;
    call.label = window;
    call.reply = [slot](LiveOutcome o) {
      {
        std::lock_guard l(slot->mu);
        if (!slot->value) slot->value = std::move(o);
      }
      slot->cv.notify_all();
    };
    call.inputs = inputs;
    call.progress = progress;
    std::lock_guard l(host->pending_mu);
    // Registered before the script is sent: the page may ask for an input or reply at once, and
    // has to find its call.
    host->pending.emplace(id, std::move(call));
  }
  // Wakes the wait when the request is cancelled.
  CancelSubscription wake(cancel, [slot] { slot->cv.notify_all(); });

  std::optional<EditorError> failure;
  Json result;
  if (auto w = app.get_window(window)) {
    w->evaluate(call_script(id, operation, args, based_on), [slot](std::expected<void, std::string> ran) {
      // A script that ran fills nothing in: it only started the operation, whose result comes with
      // the page's reply.
      if (ran) return;
      {
        std::lock_guard l(slot->mu);
        if (!slot->value) slot->value = err(codes::UNAVAILABLE, ran.error());
      }
      slot->cv.notify_all();
    });
    // The time spent waiting for run_lock is not counted: the operation's limit starts here.
    auto deadline = Clock::now() + limits.operation;
    auto next_check = Clock::now() + limits.window_check;
    std::unique_lock l(slot->mu);
    for (;;) {
      // Looked at before the cancellation and the deadline, so an answer that is already there
      // wins over both.
      if (slot->value) {
        if (auto* e = std::get_if<EditorError>(&*slot->value))
          failure = *e;
        else
          result = std::get<Json>(*slot->value);
        break;
      }
      if (cancel && cancel->cancelled()) {
        failure = err(codes::CANCELLED, CANCELLED_TEXT);
        break;
      }
      auto now = Clock::now();
      if (now >= deadline) {
        failure = err(codes::TIMEOUT, TIMEOUT_TEXT);
        break;
      }
      if (now >= next_check) {
        // The slot's mutex is not held while the application is asked for the window, since a
        // reply arriving meanwhile needs it.
        l.unlock();
        bool exists = window_exists(app, window);
        l.lock();
        // An answer may have come while the lock was released. It counts even if the window has
        // closed since, and the next round takes it.
        if (!exists && !slot->value) {
          failure = err(codes::UNAVAILABLE, CLOSED_TEXT);
          break;
        }
        next_check = now + limits.window_check;
      }
      // Sleeps until the nearer of the two times: with 10 s left and a check due in 1 s, for 1 s
      // at most. A reply or a cancellation wakes it earlier, and a wake without cause only costs
      // another round.
      slot->cv.wait_until(l, std::min(deadline, next_check));
    }
  } else {
    failure = err(codes::UNAVAILABLE, CLOSED_TEXT);
  }
  // The page may still be working after a cancellation or a timeout, so it is told to stop the
  // call with this id, provided the window is still there.
  if (failure)
    if (auto w = app.get_window(window))
      w->eval(fmt::format("window.__zanfoMcpLiveCancel && window.__zanfoMcpLiveCancel({});", id));

  std::map<std::string, std::string> outputs;
  {
    std::lock_guard l(host->pending_mu);
    auto it = host->pending.find(id);
    if (it != host->pending.end()) {
      // Taken out under the lock, as the page may be writing one at this moment. The entry goes on
      // failure too; from then on the page's inputs and outputs for this id are rejected.
      outputs = std::move(it->second.outputs);
      host->pending.erase(it);
    }
  }
  if (failure) return std::unexpected(*failure);
  return LiveRunOutcome{std::move(result), std::move(outputs)};
}

DispatchOutcome dispatch_live_request(platform::Application& app, const LiveServices& services,
                                      const Request& request, const ProgressSender& progress,
                                      const std::shared_ptr<CancelSignal>& cancel, const LiveLimits& limits) {
  // Looked up for each request, so a connection that is already open is refused too once MCP is
  // turned off.
  if (!load_mcp_settings().enabled) return std::unexpected(err(codes::MCP_OFF, std::string(server::MCP_OFF_TEXT)));
  auto host = app.state<Host>();
  if (!host) return std::unexpected(err(codes::UNAVAILABLE, "the live channel is not managed"));

  if (auto* show = std::get_if<ShowRequest>(&request)) {
    auto label = live_show(app, services, show->path, true, limits);
    if (!label) return std::unexpected(label.error());
    // Sent only after live_show has seen the editor ready with its document, so there is something
    // to turn to the page in.
    if (show->page)
      if (auto w = app.get_window(*label))
        w->eval(fmt::format("window.__zanfoNav && window.__zanfoNav.goTo({});", *show->page));
    return LiveRunOutcome{Json{{"shown", true}}, {}};
  }
  if (std::holds_alternative<CurrentRequest>(request)) {
    auto doc = services.current_document(app);
    if (!doc)
      return std::unexpected(err(codes::NO_DOCUMENT, "No document is open in Zanfo. Ask the user to open one, or pass "
                                                     "the path of a PDF in an authorized folder."));
    auto j = to_json(*doc);
    // Converted by way of its text; when to_json gives nothing the result is null.
    return LiveRunOutcome{j ? Json::parse(util::dump_json(*j)) : Json(nullptr), {}};
  }
  if (auto* ex = std::get_if<ExportRequest>(&request)) {
    // The client names a window it learned of earlier, which may have closed or lost its document
    // since.
    if (!window_exists(app, ex->window) || !services.window_has_document(app, ex->window))
      return std::unexpected(err(codes::UNAVAILABLE, "The document is no longer open in Zanfo."));
    return live_run(app, ex->window, "exportDocument", Json::object(), {}, std::nullopt, progress, cancel, limits);
  }
  const auto& run = std::get<RunRequest>(request);
  std::string label;
  // With both a window and a path, the window decides and the path is not looked at.
  if (run.window) {
    if (!window_exists(app, *run.window) || !services.window_has_document(app, *run.window))
      return std::unexpected(
          err(codes::UNAVAILABLE, "The document is no longer open in Zanfo: ask the user to open it again."));
    mark_assistant_window(app, *host, *run.window);
    label = *run.window;
  } else if (run.path) {
    // Without reveal: a run in a document that is already open does not bring its window in front
    // of the user's work.
    auto shown = live_show(app, services, *run.path, false, limits);
    if (!shown) return std::unexpected(shown.error());
    label = *shown;
  } else {
    return std::unexpected(err(codes::BAD_ARGS, "no document"));
  }
  return live_run(app, label, run.operation, run.args, run.inputs, run.based_on, progress, cancel, limits);
}

namespace {

// What a connection shares with the request it is handling. Progress keeps
// only the latest report: the connection writes one per PROGRESS_EVERY at
// most, whatever the page sends.
struct Handling {
  std::mutex mu;
  std::optional<ProgressEvent> progress;
  // Once this is set the sender drops further progress, so no report can follow the final event.
  std::optional<DispatchOutcome> outcome;
  std::condition_variable finished;
};

// Request lines read ahead while one runs.
constexpr std::size_t MAX_WAITING_LINES = 16;

// Show and current have no such choice, as their results carry no outputs.
bool wants_raw_outputs(const Request& r) {
  if (auto* e = std::get_if<ExportRequest>(&r)) return e->raw_outputs;
  if (auto* run = std::get_if<RunRequest>(&r)) return run->raw_outputs;
  return false;
}

// The final event, written whole: outputs as Base64 in the line, or as raw
// bytes after it when the client asked for them so.
std::expected<void, std::string> write_final(int fd, DispatchOutcome outcome, bool raw) {
  if (!outcome) return write_all(fd, write_event(FailedEvent{outcome.error().code, outcome.error().message}));
  DoneEvent done{std::move(outcome->result), {}, {}};
  if (!raw) {
    for (const auto& [name, bytes] : outcome->outputs) done.outputs.emplace(name, util::base64_encode(bytes));
    return write_all(fd, write_event(done));
  }
  // The line lists names and sizes in the map's order and the loop below writes the bytes in that
  // same order. The client cuts the stream by these sizes alone: outputs of 10 and 20 bytes follow
  // the line as 30 bytes, with nothing between them.
  for (const auto& [name, bytes] : outcome->outputs) done.raw.push_back(RawOutput{name, bytes.size()});
  if (auto w = write_all(fd, write_event(done)); !w) return w;
  for (const auto& [name, bytes] : outcome->outputs)
    if (auto w = write_all(fd, bytes); !w) return w;
  return {};
}

}  // namespace

// Serves one client until it leaves, a write fails or no request comes within request_wait. The
// descriptor is borrowed and the caller closes it. Only this thread writes to it, while the
// request's thread just leaves its progress and outcome in Handling, so events cannot mix on the
// wire.
void handle_live_connection(int fd, platform::Application& app, const LiveServices& services,
                            const LiveLimits& limits) {
  LineReader reader(fd, LIVE_REQUEST_LIMIT);
  // Lines that came while a request ran, answered in their turn.
  std::deque<std::string> waiting;
  std::size_t waiting_bytes = 0;
  std::string line;
  for (;;) {
    if (!waiting.empty()) {
      line = std::move(waiting.front());
      waiting.pop_front();
      waiting_bytes -= line.size();
    } else {
      // No whole line in time, or one past the limit: closed unanswered.
      auto status = reader.next(line, limits.request_wait);
      if (status != LineReader::Status::Line) return;
    }
    auto request = read_request(line);
    if (!request) {
      // A line that cannot be read as a request is answered and the connection goes on; only a
      // failed write ends it.
      if (!write_all(fd, write_event(FailedEvent{codes::BAD_ARGS, "bad request: " + request.error()}))) return;
      continue;
    }
    // Read now, because the request is moved into the thread's closure below.
    bool raw = wants_raw_outputs(*request);
    auto handling = std::make_shared<Handling>();
    auto cancel = CancelSignal::create();
    ProgressSender sender = [handling](const ProgressEvent& p) {
      std::lock_guard l(handling->mu);
      if (!handling->outcome) handling->progress = p;
    };
    if (!platform::spawn_detached([handling, &app, services, limits, req = std::move(*request), sender, cancel] {
          auto outcome = dispatch_live_request(app, services, req, sender, cancel, limits);
          {
            std::lock_guard l(handling->mu);
            handling->outcome = std::move(outcome);
          }
          handling->finished.notify_all();
        })) {
      // The failure to start is stored as the outcome, so the loop below sends it like any other.
      std::lock_guard l(handling->mu);
      handling->outcome = std::unexpected(err(codes::UNAVAILABLE, "Zanfo PDF could not start the operation."));
    }

    // Progress, the client's lines and the outcome, in turn, none first.
    std::optional<DispatchOutcome> outcome;
    bool gone = false;
    auto next_progress = Clock::now();
    std::string more;
    for (;;) {
      std::optional<ProgressEvent> item;
      {
        std::lock_guard l(handling->mu);
        if (handling->outcome) {
          outcome = std::move(handling->outcome);
          break;
        }
        // With an interval of 100 ms and reports at 0, 40 and 90 ms, the first goes out at once,
        // the one at 90 replaces the one at 40, and goes out at about 100.
        if (handling->progress && Clock::now() >= next_progress) {
          item = std::move(handling->progress);
          handling->progress.reset();
        }
      }
      if (item) {
        next_progress = Clock::now() + limits.progress_every;
        // A failed write only cancels the operation; the loop goes on until the outcome or the end
        // of the socket shows up.
        if (!cancel->cancelled() && !write_all(fd, write_event(*item))) cancel->cancel();
      }
      // Bounds what one client can make the host keep: reading stops at 16 lines or once their
      // bytes reach the limit. The last line taken may go past it, by no more than one request's
      // length.
      if (waiting.size() >= MAX_WAITING_LINES || waiting_bytes >= LIVE_REQUEST_LIMIT) {
        // Enough read ahead: the rest waits in the socket, whose end is still seen.
        if (!peer_hung_up(fd, std::chrono::milliseconds(20))) continue;
        gone = true;
        break;
      }
      // This short wait also sets the pace of the loop: an outcome or new progress is noticed
      // within about 20 ms.
      auto s = reader.next(more, std::chrono::milliseconds(20));
      if (s == LineReader::Status::Idle) continue;
      if (s == LineReader::Status::Line) {
        waiting_bytes += more.size();
        waiting.push_back(std::move(more));
        continue;
      }
      // The end of the stream, an error and a line over the limit all end the connection.
      gone = true;
      break;
    }
    if (gone) {
      cancel->cancel();
      std::unique_lock l(handling->mu);
      // The request's thread uses app and services by reference, so this function must not return
      // while it runs. It was cancelled first, so that the wait is for the operation to wind up
      // and not for its result.
      handling->finished.wait(l, [&] { return handling->outcome.has_value(); });
      return;
    }
    if (!write_final(fd, std::move(*outcome), raw)) return;
  }
}

// Opens the socket on the caller's thread and accepts on one of its own. Without a socket the
// program goes on and only a message is printed. The detached threads keep a reference to app,
// which has to outlive them.
void spawn_live_host(platform::Application& app, LiveServices services, LiveLimits limits) {
  auto path = live_socket_path();
  if (!path) {
    std::fprintf(stderr, "Zanfo MCP: canale locale non disponibile: %s\n", path.error().c_str());
    return;
  }
  auto listener = listen_live_socket(*path);
  if (!listener) {
    std::fprintf(stderr, "Zanfo MCP: canale locale non disponibile: %s\n", listener.error().c_str());
    return;
  }
  auto listening = std::make_shared<util::Fd>(std::move(*listener));
  platform::spawn_detached([&app, services = std::move(services), limits, listening] {
    const auto& fd = *listening;
    // Connections being served. It is shared with their threads, as each one lowers it when it is
    // done.
    auto open = std::make_shared<std::atomic<std::size_t>>(0);
    for (;;) {
      auto conn = accept_live_connection(fd.get());
      if (!conn) {
        std::fprintf(stderr, "Zanfo MCP: canale locale non disponibile: %s\n", conn.error().c_str());
        return;
      }
      // Past the limit a connection is told so and closed. The line fits the
      // empty send buffer of a new connection, so the write never waits.
      if (open->fetch_add(1) >= limits.max_connections) {
        // fetch_add gives the count before the raise: with a limit of 8 the ninth connection sees
        // 8, is turned away and gives its place back here.
        open->fetch_sub(1);
        std::string busy = write_event(FailedEvent{codes::UNAVAILABLE, BUSY_TEXT});
        (void)::send(conn->get(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        continue;
      }
      // The connection's closure shares this ownership, so the socket stays open until its thread
      // is done with it. The closure also has its own copy of services, which the request threads
      // refer to.
      auto c = std::make_shared<util::Fd>(std::move(*conn));
      // Without a thread the connection closes unanswered.
      if (!platform::spawn_detached([&app, services, limits, open, c] {
            handle_live_connection(c->get(), app, services, limits);
            open->fetch_sub(1);
          }))
        open->fetch_sub(1);
    }
  });
}

}  // namespace zanfo::mcp::live
