/*
 * Carries an operation to the editor page and brings its answer back. A hidden call waits until
 * editor_state is Ready, takes operation_lock, registers a PendingCall under a fresh id, evaluates
 * a script in the page and sleeps on a ReplyChannel. The bridge_* functions find that call by its
 * id under pending_mu, collect its outputs and send the reply that wakes it. Page loads and ended
 * processes change editor_state, and the end of a page also raises page_epoch, which tells a call
 * that the page it saw ready is gone. Calls aimed at an open window can go through the LiveRunner
 * instead.
 */
#include "mcp/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "context/url.h"
#include "mcp/before_wait.h"
#include "mcp/prefs.h"
#include "platform/application.h"
#include "platform/events.h"
#include "util/assets.h"
#include "util/files.h"
#include "util/json.h"
#include "util/memory.h"
#include "util/text.h"

namespace zanfo::mcp::bridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* GAVE_UP_TEXT =
    "The Zanfo editor loaded but did not offer its tools to MCP. Either you are not signed in (open Zanfo "
    "Veverid, sign in, then restart the MCP server) or this version of the editor does not support MCP yet.";
constexpr const char* NOT_LOADED_TEXT =
    "The Zanfo editor did not load within 2 minutes. The first start needs an internet connection.";
constexpr const char* PAGE_CLOSED_TEXT = "The Zanfo editor page was closed.";
constexpr const char* NOT_OPEN_TEXT = "The Zanfo editor page is not open.";
constexpr const char* NO_ANSWER_TEXT = "The editor did not answer.";
constexpr const char* PROCESS_ENDED_TEXT =
    "The Zanfo editor page stopped unexpectedly and is being loaded again. Try the call again.";
constexpr const char* NO_CALL_TEXT = "nessuna operazione MCP in corso con questo id";

EditorError error(const char* code, std::string message) { return EditorError{code, std::move(message)}; }

// A duration that would reach past the clock's range gives the latest time point, because adding
// it to now would overflow and could yield a deadline in the past.
Clock::time_point deadline_after(std::chrono::milliseconds d) {
  auto now = Clock::now();
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + d;
}

// The path of an address; none for an address that is not hierarchical.
std::string_view url_path(std::string_view url) {
  auto view = context::parse_url_view(url);
  return view ? view->path : std::string_view();
}

}  // namespace

// ---------------------------------------------------------------- StateWatch

StateWatch::Snapshot StateWatch::current() const {
  // One lock for all three, so the version belongs to the value it is returned with and can be
  // passed to wait_changed as `seen`.
  std::lock_guard l(mu_);
  return {value_, version_, closed_};
}

// Must be called without mu_. The subscribers are copied under the mutex and run outside it, so
// they may read the state or unsubscribe; for the same reason one that was just unsubscribed may
// still run once.
void StateWatch::wake_readers() {
  cv_.notify_all();
  std::vector<std::function<void()>> subs;
  {
    std::lock_guard l(mu_);
    for (auto& [id, fn] : subs_) subs.push_back(fn);
  }
  for (auto& fn : subs)
    if (fn) fn();
}

void StateWatch::set(EditorState value) {
  {
    std::lock_guard l(mu_);
    // Closing is final: later values are dropped, and readers keep seeing the last one together
    // with the closed flag.
    if (closed_) return;
    value_ = std::move(value);
    ++version_;
  }
  wake_readers();
}

// Lets fn decide and change in one step. It works on a copy, and when it returns false the value
// and version stay as they were and nobody is woken. It runs with mu_ held, so it must not call
// back into this object.
void StateWatch::modify(const std::function<bool(EditorState&)>& fn) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    EditorState next = value_;
    if (!fn(next)) return;
    value_ = std::move(next);
    ++version_;
  }
  wake_readers();
}

void StateWatch::close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake_readers();
}

// Returns on a new version, on close, on cancel or at the deadline, and leaves it to the caller to
// find out which. A change made between the caller's snapshot and this wait is not missed, since
// version_ then already differs from `seen`.
StateWatch::Snapshot StateWatch::wait_changed(std::uint64_t seen, Clock::time_point deadline,
                                              const std::shared_ptr<CancelSignal>& cancel) const {
  BeforeWait::run();
  // The callback takes mu_ before it notifies. Otherwise the signal could fall between the
  // waiter's look at the cancel flag and its sleep, and be lost.
  CancelSubscription sub(cancel, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait_until(l, deadline, [&] { return version_ != seen || closed_ || (cancel && cancel->cancelled()); });
  return {value_, version_, closed_};
}

std::uint64_t StateWatch::subscribe(std::function<void()> fn) {
  std::lock_guard l(mu_);
  std::uint64_t id = next_sub_++;
  subs_.emplace(id, std::move(fn));
  return id;
}

void StateWatch::unsubscribe(std::uint64_t id) {
  std::lock_guard l(mu_);
  subs_.erase(id);
}

// ---------------------------------------------------------------- FairLock

namespace {

// One entry in a thread's stack of turn scopes, linked outwards. `used` means the turn was spent
// in lock() or passed on, so that it is not given up a second time.
struct TurnSlot {
  FairLock* lock = nullptr;
  std::uint64_t turn = 0;
  bool used = false;
  TurnSlot* outer = nullptr;
};
thread_local TurnSlot* CURRENT_TURN = nullptr;

}  // namespace

// Pushes a slot on this thread's stack. The scope has to end on the same thread and before the
// scopes around it, because the destructor pops whatever CURRENT_TURN points to.
TurnScope::TurnScope(FairLock& lock, std::uint64_t turn) {
  CURRENT_TURN = new TurnSlot{&lock, turn, false, CURRENT_TURN};
}

TurnScope::~TurnScope() {
  TurnSlot* slot = CURRENT_TURN;
  // A turn that never asked for the lock is passed on here; without that, later turns would stand
  // waiting behind it.
  if (!slot->used) slot->lock->pass_turn(slot->turn);
  CURRENT_TURN = slot->outer;
  delete slot;
}

// Gives up the turn before its scope ends, for work that turns out not to need the lock. Calling
// it again, or outside a scope, has no effect.
void pass_current_turn() {
  TurnSlot* slot = CURRENT_TURN;
  if (!slot || slot->used) return;
  slot->used = true;
  slot->lock->pass_turn(slot->turn);
}

// Needs mu_ held. Moves on by one turn and then over those passed early: with next_turn_ 4 and
// passed_ holding 5, 6 and 8 it stops at 7, and 8 stays noted.
void FairLock::advance_turns() {
  ++next_turn_;
  while (!passed_.empty() && *passed_.begin() == next_turn_) {
    passed_.erase(passed_.begin());
    ++next_turn_;
  }
  turn_cv_.notify_all();
}

// A turn passed ahead of its time is noted in passed_ for advance_turns to skip. One that already
// lies behind next_turn_ is ignored.
void FairLock::pass_turn(std::uint64_t turn) {
  std::lock_guard l(mu_);
  if (turn == next_turn_)
    advance_turns();
  else if (turn > next_turn_)
    passed_.insert(turn);
}

// Works in two stages: first the thread's turn, if it has one for this lock, then the queue of
// waiters. True means the caller holds the lock and must unlock it; false comes from a cancel
// alone. A cancelled caller still gets the lock when its turn has come and the lock is free.
bool FairLock::lock(const std::shared_ptr<CancelSignal>& cancel) {
  // Shared with the cancel callback, which may still run after this returns.
  auto me = std::make_shared<Waiter>();
  TurnSlot* slot = CURRENT_TURN;
  // A turn for another lock, or one already spent, does not count here: the caller then joins the
  // queue without waiting for earlier turns.
  if (slot && (slot->lock != this || slot->used)) slot = nullptr;
  CancelSubscription wake(slot ? cancel : nullptr, [this] {
    std::lock_guard l(mu_);
    turn_cv_.notify_all();
  });
  {
    std::unique_lock l(mu_);
    if (slot) {
      // Earlier turns ask first; this one then asks at once, in the same step.
      auto asks = [&] { return next_turn_ >= slot->turn || (cancel && cancel->cancelled()); };
      if (!asks()) {
        // What is pending runs code of other classes, so mu_ is let go meanwhile. The wait below
        // tests the condition afresh, as turns may have moved in between.
        l.unlock();
        BeforeWait::run();
        l.lock();
      }
      turn_cv_.wait(l, asks);
      // Cancelled before its turn. The slot stays unused, so the end of its TurnScope passes the
      // turn on.
      if (next_turn_ < slot->turn) return false;
      slot->used = true;
      if (next_turn_ == slot->turn) advance_turns();
    }
    if (!held_ && queue_.empty()) {
      held_ = true;
      return true;
    }
    // Queued under the same hold of mu_ that advanced the turns, so the next turn cannot get in
    // front. The queue stores a bare pointer, which `me` keeps valid until the entry is removed.
    queue_.push_back(me.get());
  }
  BeforeWait::run();
  CancelSubscription sub(cancel, [this, me] {
    std::lock_guard l(mu_);
    me->cv.notify_one();
  });
  std::unique_lock l(mu_);
  me->cv.wait(l, [&] { return me->granted || (cancel && cancel->cancelled()); });
  // Looked at before the cancel: if unlock() handed the lock over at the same moment, this thread
  // owns it, and returning false would leave it held with nobody to release it.
  if (me->granted) return true;
  // Without a grant the entry is still queued. It has to go before `me` is released, or unlock()
  // would hand the lock to a dead waiter.
  queue_.erase(std::find(queue_.begin(), queue_.end(), me.get()));
  return false;
}

void FairLock::unlock() {
  std::lock_guard l(mu_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Handed over: the lock stays held by the next waiter.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  // Notified with mu_ held, so the waiter cannot return and drop its Waiter while the condition
  // variable is still in use here.
  next->cv.notify_one();
}

bool FairLock::held() const {
  std::lock_guard l(mu_);
  return held_;
}

std::size_t FairLock::waiting() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

// ---------------------------------------------------------------- replies

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  // Moving onto itself must not release the channel. Otherwise the old channel is let go first, so
  // that whoever waits on it learns that its sender is gone.
  if (this != &other) {
    release();
    ch_ = std::move(other.ch_);
  }
  return *this;
}

ReplySender::~ReplySender() { release(); }

// Wakes the waiter with sender_gone. After a reply this does no harm, because wait_reply looks for
// a value first; without one the call ends as Dropped.
void ReplySender::release() {
  if (!ch_) return;
  {
    std::lock_guard l(ch_->mu);
    ch_->sender_gone = true;
  }
  ch_->cv.notify_all();
  ch_.reset();
}

// Tells the waiter to try on the next page. An answer already in the channel wins, and the request
// is then dropped.
void ReplySender::resend() {
  if (!ch_) return;
  {
    std::lock_guard l(ch_->mu);
    if (!ch_->value) ch_->resend = true;
  }
  ch_->cv.notify_all();
}

// The first answer stays. A failed evaluation and the page's own reply can both reach the same
// channel, and the later one is discarded.
void ReplySender::send(Reply reply) {
  if (!ch_) return;
  {
    std::lock_guard l(ch_->mu);
    if (!ch_->value) ch_->value = std::move(reply);
  }
  ch_->cv.notify_all();
}

std::optional<EditorReady> Bridge::ready() const {
  auto snap = editor_state.current();
  if (snap.value.is_ready()) return snap.value.ready;
  return std::nullopt;
}

void Bridge::set_page_loader(std::function<void()> load) {
  std::lock_guard l(loader_mu_);
  loader_ = std::move(load);
}

// Loads at once, whatever reload_every says, but records the time so that reload_if_failed keeps
// its distance. The loader runs with loader_mu_ held, so it must not call set_page_loader or
// either reload function.
void Bridge::reload_page() {
  std::lock_guard l(loader_mu_);
  last_reload_ = Clock::now();
  if (loader_) loader_();
}

std::optional<std::string> Bridge::closed_reason() const {
  std::lock_guard l(reason_mu_);
  return closed_reason_;
}

void Bridge::set_closed_reason(std::string why) {
  std::lock_guard l(reason_mu_);
  closed_reason_ = std::move(why);
}

// Returns the time at which a retry becomes possible, or none when a load was just started or
// there is nothing to load again. With reload_every at 5 seconds and the last load 2 seconds ago,
// the result lies 3 seconds ahead.
std::optional<Clock::time_point> Bridge::reload_if_failed() {
  std::lock_guard l(loader_mu_);
  auto snap = editor_state.current();
  if (snap.closed || snap.value.kind != EditorState::Kind::Loading || !snap.value.load_failed || !loader_)
    return std::nullopt;
  auto now = Clock::now();
  if (last_reload_ && now - *last_reload_ < timeouts.reload_every) return *last_reload_ + timeouts.reload_every;
  last_reload_ = now;
  // A load is under way again.
  editor_state.modify([](EditorState& s) {
    // Tested again inside modify, since the state may have moved on after the snapshot. The flag
    // is cleared before the loader runs, so a failure of the new load is not wiped out.
    if (s.kind != EditorState::Kind::Loading || !s.load_failed) return false;
    s.load_failed = false;
    return true;
  });
  loader_();
  return std::nullopt;
}

// ---------------------------------------------------------------- page side

std::string_view mcp_bridge_host_script() { return assets::asset("scripts/bridge_host.js"); }

// The arguments go in as JSON text, which the script reads as a literal. Call 7 of "info" becomes
// window.__zanfoMcpCall(7, "info", ...), and the test in front makes the script do nothing in a
// page without that function.
std::string call_script(std::uint64_t id, std::string_view operation, const Json& args) {
  return fmt::format("window.__zanfoMcpCall && window.__zanfoMcpCall({}, {}, {});", id, util::json_quote(operation),
                     util::dump_json(args));
}

std::string cancel_script(std::uint64_t id) {
  return fmt::format("window.__zanfoMcpCancel && window.__zanfoMcpCancel({});", id);
}

// False means there is no editor window, and `done` is then not called. Otherwise `done` receives
// none on success or the error text of the evaluation.
bool AppEditorPage::eval(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  auto w = app_.get_window(MCP_EDITOR_LABEL);
  if (!w) return false;
  if (!done) {
    w->eval(script);
    return true;
  }
  w->evaluate(script, [done = std::move(done)](std::expected<void, std::string> ran) {
    if (done) done(ran ? std::nullopt : std::optional<std::string>(ran.error()));
  });
  return true;
}

bool AppEditorPage::is_answer_thread() const { return app_.is_main_thread(); }

void EditorPage::wait_reply(ReplyChannel& ch, Clock::time_point deadline, const std::shared_ptr<CancelSignal>& cancel,
                            const std::shared_ptr<ReplyChannel>& keep) {
  BeforeWait::run();
  // Captures the shared pointer by value, because the callback may still be running when this
  // function returns. `keep` therefore has to own the same channel as `ch`.
  CancelSubscription sub(cancel, [keep] {
    std::lock_guard l(keep->mu);
    keep->cv.notify_all();
  });
  std::unique_lock l(ch.mu);
  ch.cv.wait_until(l, deadline, [&] { return ch.settled() || (cancel && cancel->cancelled()); });
}

void mcp_editor_on_page_load(Bridge& bridge, platform::Application& app, const platform::PageLoadEvent& ev) {
  AppEditorPage page(app);
  mcp_editor_on_page_load(bridge, page, ev);
}

void mcp_editor_on_page_load(Bridge& bridge, EditorPage& page, const platform::PageLoadEvent& ev) {
  if (ev.phase != platform::PageLoadPhase::Finished) return;
  if (ev.failed || ev.url.empty()) {
    // Nothing committed: neither an editor nor a page that left it.
    bridge.editor_state.modify([](EditorState& s) {
      // A failed load is noted while the state is Loading; any other state stays as it is.
      // Returning false for a failure already noted spares the waiters a wake-up.
      if (s.kind != EditorState::Kind::Loading || s.load_failed) return false;
      s.load_failed = true;
      return true;
    });
    return;
  }
  // Tests the path's beginning, so "/editor/x" counts as the editor too, while a path such as
  // "/login" means the page went elsewhere.
  if (url_path(ev.url).starts_with("/editor")) {
    bridge.page_loaded.store(true);
    bridge.editor_state.modify([](EditorState& s) {
      // Loading the page is not yet being ready: that takes bridge_ready. A Ready set before this
      // event is kept, and only a page that had left the editor goes back to Loading.
      if (s.kind != EditorState::Kind::LeftEditor) return false;
      s = EditorState::loading();
      return true;
    });
  } else {
    bridge.editor_state.set(EditorState::left_editor(ev.url));
  }
  page.eval(std::string(mcp_bridge_host_script()));
}

namespace {

// The page that had the calls is gone: each call sent fails with the error
// (with `resend`: only those the page had begun on; the others go to the
// next page), and a call that saw that page ready waits for the next one.
void fail_sent_calls(Bridge& bridge, const EditorError& failure, bool resend = false) {
  std::vector<ReplySender> lost, again;
  {
    std::lock_guard l(bridge.pending_mu);
    // Raised under the same lock that collects the senders. A call is thus either registered
    // before and settled here, or registers later and sees that its epoch is outdated.
    ++bridge.page_epoch;
    for (auto& [id, call] : bridge.pending_calls)
      if (call.reply) {
        (resend && !call.touched ? again : lost).push_back(std::move(*call.reply));
        // With the sender gone, a late bridge_reply for this call is ignored.
        call.reply.reset();
      }
  }
  for (auto& sender : lost) sender.send(std::unexpected(failure));
  for (auto& sender : again) sender.resend();
}

}  // namespace

void mcp_editor_process_ended(Bridge& bridge, bool reload, const EditorError* failure) {
  bridge.page_loaded.store(false);
  // The state leaves Ready before fail_sent_calls raises page_epoch, so a reader that sees the new
  // epoch cannot still find the old page ready.
  bridge.editor_state.modify([](EditorState& s) {
    s = EditorState::loading();
    return true;
  });
  // A given failure ends all calls still waiting for an answer. Without one, those the page had
  // not begun on are sent again.
  if (failure)
    fail_sent_calls(bridge, *failure);
  else
    fail_sent_calls(bridge, error(codes::UNAVAILABLE, PROCESS_ENDED_TEXT), true);
  // Comes last: had the new page been started first, calls made to it could be failed along with
  // those of the old one.
  if (reload) bridge.reload_page();
}

void mcp_editor_destroyed(Bridge& bridge, std::optional<std::string> why) {
  // Stored before close(), because the waiters woken by it read the reason for their error text.
  if (why) bridge.set_closed_reason(*why);
  // Taken away first, so that a waiting call cannot start another load for the destroyed page.
  bridge.set_page_loader(nullptr);
  bridge.editor_state.close();
  fail_sent_calls(bridge, error(codes::UNAVAILABLE, why.value_or(PAGE_CLOSED_TEXT)));
}

// ----------------------------------------------------------- bridge commands

void bridge_ready(Bridge& bridge, const Json& info) {
  // An unreadable record still counts as ready, with protocol 1 and no operations. Hidden calls
  // then fail at once as unsupported instead of waiting for the time limit.
  auto read = editor_ready_from_json(info);
  EditorReady ready = read ? std::move(*read) : EditorReady{"", 1, {}, {}};
  if (ready.protocol == 0) ready.protocol = 1;
  bridge.editor_state.set(EditorState::make_ready(std::move(ready)));
}

// Answers a call once: an unknown id, or a call whose sender was already taken, is ignored.
// Outputs must be written before the reply, since the waiting call removes its entry as soon as it
// wakes.
void bridge_reply(Bridge& bridge, std::uint64_t call, bool ok, const Json& result,
                  const std::optional<EditorError>& err) {
  std::optional<ReplySender> sender;
  {
    std::lock_guard l(bridge.pending_mu);
    auto it = bridge.pending_calls.find(call);
    if (it == bridge.pending_calls.end() || !it->second.reply) return;
    sender = std::move(it->second.reply);
    it->second.reply.reset();
    // Tells hidden_editor_call that the page finished by itself, so that it skips call_ended.
    it->second.replied = true;
    if (ok)
      sender->send(result);
    else
      sender->send(std::unexpected(err ? *err : error(codes::INTERNAL, "unknown editor error")));
  }
}

void bridge_progress(Bridge& bridge, std::uint64_t call, double done, std::optional<double> total,
                     std::optional<std::string> message) {
  ProgressSink sink;
  {
    std::lock_guard l(bridge.pending_mu);
    auto it = bridge.pending_calls.find(call);
    if (it == bridge.pending_calls.end()) return;
    // A sign that the page has begun on the call. If its process ends now, the call fails instead
    // of being sent again, as its work may be half done.
    it->second.touched = true;
    sink = it->second.progress;
  }
  // Called on a copy and without pending_mu, so a slow receiver does not hold up other calls. The
  // call may already have ended by then.
  if (sink) sink(ProgressUpdate{done, total, std::move(message)});
}

// A token is valid for the call it was registered with and for no other. The entry is returned as
// a copy, usable after the call is gone.
std::expected<InputFile, std::string> bridge_find_input(Bridge& bridge, std::uint64_t call, std::string_view token) {
  std::lock_guard l(bridge.pending_mu);
  auto it = bridge.pending_calls.find(call);
  if (it == bridge.pending_calls.end()) return std::unexpected(std::string(NO_CALL_TEXT));
  auto in = it->second.inputs.find(std::string(token));
  if (in == it->second.inputs.end()) return std::unexpected(fmt::format("input sconosciuto: {}", token));
  it->second.touched = true;
  return in->second;
}

void bridge_touched(Bridge& bridge, std::uint64_t call) {
  std::lock_guard l(bridge.pending_mu);
  if (auto it = bridge.pending_calls.find(call); it != bridge.pending_calls.end()) it->second.touched = true;
}

std::expected<std::string, std::string> bridge_read_found(const InputFile& input) {
  // The file opened when the call was made, whatever the path names now.
  auto bytes = read_input_file(input);
  if (bytes) util::note_large_buffer(bytes->size());
  return bytes;
}

// The limit is spelled out in the text, so it has to be changed together with
// MAX_PAGE_ANSWER_BYTES.
std::string answer_too_large_text(std::string_view what, std::uint64_t size) {
  return fmt::format(
      "The editor's {} is {} bytes, more than the 536,870,912 bytes (512 MiB) one answer of the editor may carry. "
      "Ask for fewer pages, a smaller file or a lower resolution.",
      what, util::group_digits(size));
}

// Ends the whole call with TOO_LARGE and takes its sender, so a later reply from the page has no
// effect. `replied` stays false, which lets hidden_editor_call still release the inputs it handed
// over.
void bridge_refuse(Bridge& bridge, std::uint64_t call, std::string text) {
  std::lock_guard l(bridge.pending_mu);
  auto it = bridge.pending_calls.find(call);
  if (it == bridge.pending_calls.end() || !it->second.reply) return;
  auto sender = std::move(*it->second.reply);
  it->second.reply.reset();
  it->second.touched = true;
  sender.send(std::unexpected(error(codes::TOO_LARGE, std::move(text))));
}

std::expected<void, std::string> bridge_write_output(Bridge& bridge, std::uint64_t call, std::string name,
                                                     std::string bytes) {
  // Checked before pending_mu is taken, since bridge_refuse locks it itself. One output over the
  // limit fails the call, not just that output.
  if (bytes.size() > MAX_PAGE_ANSWER_BYTES) {
    auto text = answer_too_large_text(fmt::format("output \"{}\"", name), bytes.size());
    bridge_refuse(bridge, call, text);
    return std::unexpected(std::move(text));
  }
  std::lock_guard l(bridge.pending_mu);
  auto it = bridge.pending_calls.find(call);
  if (it == bridge.pending_calls.end()) return std::unexpected(std::string(NO_CALL_TEXT));
  util::note_large_buffer(bytes.size());
  it->second.touched = true;
  // An output lives either in memory or in a spooled file, and the last write of a name wins. The
  // erase comes before the name is moved away.
  it->second.spooled.erase(name);
  it->second.outputs[std::move(name)] = std::move(bytes);
  return {};
}

// Null stands both for an unknown call and for an output without a folder. The shared pointer
// keeps the descriptor's object alive if the call ends while the caller is writing.
std::shared_ptr<util::Fd> bridge_output_folder(Bridge& bridge, std::uint64_t call, std::string_view name) {
  std::lock_guard l(bridge.pending_mu);
  auto it = bridge.pending_calls.find(call);
  if (it == bridge.pending_calls.end()) return nullptr;
  auto folder = it->second.output_folders.find(std::string(name));
  return folder == it->second.output_folders.end() ? nullptr : folder->second;
}

std::expected<void, std::string> bridge_write_spooled(Bridge& bridge, std::uint64_t call, std::string name,
                                                      SpooledOutput output) {
  // Judged by the size in the record; the spooled bytes are not read here.
  if (output.size > MAX_PAGE_ANSWER_BYTES) {
    auto text = answer_too_large_text(fmt::format("output \"{}\"", name), output.size);
    bridge_refuse(bridge, call, text);
    return std::unexpected(std::move(text));
  }
  std::lock_guard l(bridge.pending_mu);
  auto it = bridge.pending_calls.find(call);
  if (it == bridge.pending_calls.end()) return std::unexpected(std::string(NO_CALL_TEXT));
  it->second.touched = true;
  it->second.outputs.erase(name);
  it->second.spooled[std::move(name)] = std::move(output);
  return {};
}

// Accepts tabs and the bytes 0x20 to 0x7e. An empty text passes as well, so callers that need
// content must test for it.
bool is_plain_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// "42" and "+42" give 42. An empty value, a lone "+", "++4", "42 " and a number above the 64-bit
// range give none.
std::optional<std::uint64_t> parse_call_header(std::string_view value) {
  if (!is_plain_header_text(value)) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
  return n;
}

// ---------------------------------------------------------------- editor calls

const std::vector<std::string>& live_operations() {
  static const std::vector<std::string> ops = {
      "info",          "getText",       "textBlocks",      "renderPage",      "getForm",     "getComments",
      "entityTypes",   "detectEntities", "editPages",      "annotate",        "watermark",   "editText",
      "moveTextBlock", "layoutTextBlock", "fillForm",      "replyComment",    "ocr",         "redact",
      "entities",      "markEntities",  "markOccurrence",  "dismissEntities", "addArea",     "updateArea",
      "removeMarks",   "findText",      "applyRedaction",  "exportDocument",  "entityModel"};
  return ops;
}

bool is_live_operation(std::string_view operation) {
  const auto& ops = live_operations();
  return std::find(ops.begin(), ops.end(), operation) != ops.end();
}

// A reply of {"value": 3, "n": 5} becomes the result 3 and the change {"n": 5}. A reply without
// "value" goes into the change as a whole, with a null result.
EditorCallResult split_live_answer(LiveAnswer answer) {
  EditorCallResult out;
  out.outputs = std::move(answer.outputs);
  if (answer.reply.is_object() && answer.reply.contains("value")) {
    out.result = std::move(answer.reply["value"]);
    answer.reply.erase("value");
    out.change = std::move(answer.reply);
  } else {
    out.result = nullptr;
    out.change = std::move(answer.reply);
  }
  return out;
}

namespace {

struct ReadyEditor {
  EditorReady ready;
  std::uint64_t epoch = 0;  // the page_epoch it was seen in
};

StateWatch::Snapshot current_with_epoch(Bridge& bridge, std::uint64_t& epoch) {
  {
    // The epoch is read before the state. If the page ends in between, the call carries the old
    // epoch and notices when it registers; in the other order an outdated Ready could be paired
    // with the new epoch.
    std::lock_guard l(bridge.pending_mu);
    epoch = bridge.page_epoch;
  }
  return bridge.editor_state.current();
}

// Waits for a change of the state until the deadline, loading a failed page
// again meanwhile.
StateWatch::Snapshot wait_loading(Bridge& bridge, const StateWatch::Snapshot& snap, Clock::time_point deadline,
                                  const std::shared_ptr<CancelSignal>& cancel) {
  // Sleeps no longer than until the next permitted reload: with 120 seconds left and a retry
  // possible in 3, it wakes after 3, and the caller's loop comes back here to start the load.
  auto wake = deadline;
  if (auto retry = bridge.reload_if_failed()) wake = std::min(wake, *retry);
  // A reload just started has changed the state, so the version is already newer than the snapshot
  // and the wait returns at once. The caller then looks again.
  return bridge.editor_state.wait_changed(snap.version, wake, cancel);
}

// Step 3 of a hidden call: the ready record, or the failure.
std::expected<ReadyEditor, EditorError> wait_for_editor(Bridge& bridge, const std::shared_ptr<CancelSignal>& cancel) {
  // Fixed once for all rounds of the loop, so repeated state changes do not extend the wait.
  auto deadline = deadline_after(bridge.timeouts.editor_ready);
  std::uint64_t epoch = 0;
  auto snap = current_with_epoch(bridge, epoch);
  for (;;) {
    switch (snap.value.kind) {
      case EditorState::Kind::Ready: return ReadyEditor{snap.value.ready, epoch};
      case EditorState::Kind::LeftEditor:
        return std::unexpected(error(
            codes::SIGNED_OUT,
            fmt::format("The Zanfo editor did not open (the page went to {}). Open Zanfo Veverid, sign in, then try "
                        "again.",
                        snap.value.address)));
      case EditorState::Kind::GaveUp: return std::unexpected(error(codes::UNSUPPORTED, GAVE_UP_TEXT));
      case EditorState::Kind::Loading: break;
    }
    if (snap.closed) return std::unexpected(error(codes::UNAVAILABLE, bridge.closed_reason().value_or(PAGE_CLOSED_TEXT)));
    if (cancel && cancel->cancelled()) return std::unexpected(error(codes::CANCELLED, CANCELLED_TEXT));
    if (Clock::now() >= deadline) {
      // Separates the two kinds of timeout: no editor page ever finished loading, or one did but
      // did not report itself ready.
      if (!bridge.page_loaded.load()) return std::unexpected(error(codes::UNAVAILABLE, NOT_LOADED_TEXT));
      bool gave_up = false;
      // Giving up is kept in the state, so later calls fail without waiting again until something
      // changes it. If the editor became ready, or the watch was closed, at the last moment,
      // gave_up stays false and the next round decides.
      bridge.editor_state.modify([&](EditorState& s) {
        if (s.kind != EditorState::Kind::Loading) return false;
        s = EditorState::gave_up();
        gave_up = true;
        return true;
      });
      if (gave_up) return std::unexpected(error(codes::UNSUPPORTED, GAVE_UP_TEXT));
      snap = current_with_epoch(bridge, epoch);  // it changed meanwhile: look again
      continue;
    }
    wait_loading(bridge, snap, deadline, cancel);
    snap = current_with_epoch(bridge, epoch);
  }
}

enum class WaitEnd { Reply, Resend, Dropped, Timeout, Cancelled };

WaitEnd wait_reply(EditorPage& page, ReplyChannel& ch, Clock::time_point deadline,
                   const std::shared_ptr<CancelSignal>& cancel, const std::shared_ptr<ReplyChannel>& keep) {
  page.wait_reply(ch, deadline, cancel, keep);
  std::lock_guard l(ch.mu);
  // The order matters: a sender that answered is also marked gone afterwards, and a cancel may
  // arrive together with the reply. An answer that is there is therefore used.
  if (ch.value) return WaitEnd::Reply;
  if (ch.resend) return WaitEnd::Resend;
  if (ch.sender_gone) return WaitEnd::Dropped;
  if (cancel && cancel->cancelled()) return WaitEnd::Cancelled;
  return WaitEnd::Timeout;
}

}  // namespace

namespace {

// Steps 3 and 4 of a hidden call: the editor ready and offering the operation.
std::expected<ReadyEditor, EditorError> editor_offering(Bridge& bridge, const EditorCall& call) {
  auto editor = wait_for_editor(bridge, call.cancel);
  if (!editor) return std::unexpected(editor.error());
  const EditorReady& ready = editor->ready;
  if (std::find(ready.operations.begin(), ready.operations.end(), call.operation) == ready.operations.end())
    return std::unexpected(
        error(codes::UNSUPPORTED, fmt::format("This version of the Zanfo editor ({}) does not offer \"{}\" to MCP yet.",
                                              ready.version.empty() ? "unknown" : ready.version, call.operation)));
  return editor;
}

// Pages that ended under a call before they heard of it: past that many the
// call fails.
constexpr int MAX_PAGES_GONE = 3;

}  // namespace

std::expected<EditorCallResult, EditorError> hidden_editor_call(EditorPage& page, Bridge& bridge,
                                                                const EditorCall& call) {
  // The page answers through that thread: waiting there would never end.
  if (page.is_answer_thread())
    return std::unexpected(error(codes::INTERNAL, "editor_call cannot wait on the main thread"));
  const auto& cancel = call.cancel;
  // Awaited before the lock is taken, so a call facing a page that is still loading does not block
  // the others. The page may end while this call queues, which is why the epoch is compared below.
  auto editor = editor_offering(bridge, call);
  if (!editor) return std::unexpected(editor.error());

  FairLockHold hold(bridge.operation_lock, cancel);
  if (!hold.held()) return std::unexpected(error(codes::CANCELLED, CANCELLED_TEXT));

  bool resent = false;
  int pages_gone = 0;
  for (;;) {
    // Each attempt has its own id, so late messages for an earlier one find no pending call.
    std::uint64_t id = bridge.next_call_id.fetch_add(1);
    auto channel = std::make_shared<ReplyChannel>();
    bool gone = false;
    {
      std::lock_guard l(bridge.pending_mu);
      // The page it found ready has ended since: the call waits for the next
      // one, as a call made now would.
      gone = bridge.page_epoch != editor->epoch;
      if (!gone) {
        PendingCall pending;
        pending.reply.emplace(channel);
        pending.inputs = call.inputs;
        pending.progress = call.progress;
        pending.output_folders = call.output_folders;
        // Registered before the script is evaluated, so the page's first message about this id
        // finds its entry.
        bridge.pending_calls.insert_or_assign(id, std::move(pending));
      }
    }
    if (gone) {
      // With a limit of 3, the fourth page lost in this way ends the call.
      if (++pages_gone > MAX_PAGES_GONE) return std::unexpected(error(codes::UNAVAILABLE, PROCESS_ENDED_TEXT));
      editor = editor_offering(bridge, call);
      if (!editor) return std::unexpected(editor.error());
      continue;
    }

    std::optional<Reply> outcome;
    // A failed evaluation answers the call at once, with its text.
    std::weak_ptr<ReplyChannel> weak = channel;
    // Acts on failure alone: creating a ReplySender after a success would mark the sender gone
    // when it is destroyed and end the call as Dropped. The weak pointer lets a report that comes
    // after the call has ended go nowhere.
    auto evaluated = [weak](std::optional<std::string> failure) {
      if (!failure) return;
      if (auto ch = weak.lock()) ReplySender(ch).send(std::unexpected(error(codes::UNAVAILABLE, std::move(*failure))));
    };
    bool again = false;
    bool handed = false;
    if (!page.eval_call(id, call_script(id, call.operation, call.args), call.inputs, evaluated, handed)) {
      outcome = std::unexpected(error(codes::UNAVAILABLE, NOT_OPEN_TEXT));
    } else {
      // The time limit starts when the script is handed over, not while waiting for the editor or
      // the lock, and a resent call gets the full time again.
      auto end = wait_reply(page, *channel, deadline_after(bridge.timeouts.operation), cancel, channel);
      switch (end) {
        case WaitEnd::Reply: {
          std::lock_guard l(channel->mu);
          outcome = std::move(*channel->value);
          break;
        }
        case WaitEnd::Resend:
          // The page ended before it began on the call: once more, on the next page.
          again = !resent;
          // Stands as the answer if the call had been resent before; on the first time the next
          // round replaces it. A call is thus sent to at most two pages.
          outcome = std::unexpected(error(codes::UNAVAILABLE, PROCESS_ENDED_TEXT));
          break;
        case WaitEnd::Dropped: outcome = std::unexpected(error(codes::INTERNAL, NO_ANSWER_TEXT)); break;
        case WaitEnd::Timeout: outcome = std::unexpected(error(codes::TIMEOUT, TIMEOUT_TEXT)); break;
        case WaitEnd::Cancelled: outcome = std::unexpected(error(codes::CANCELLED, CANCELLED_TEXT)); break;
      }
    }
    // Whatever made the call fail, the page is told to stop working on it. Before a resend this is
    // left out, because the page that had the call is gone.
    if (!outcome->has_value() && !again) {
      page.eval(cancel_script(id));
      if (outcome->error().code == codes::CANCELLED || outcome->error().code == codes::TIMEOUT) page.call_cancelled(id);
    }

    std::map<std::string, std::string> outputs;
    std::map<std::string, SpooledOutput> spooled;
    bool replied = false;
    {
      // The entry is removed whatever the outcome. From then on writes for this id are refused and
      // replies are ignored, and the outputs belong to this call alone.
      std::lock_guard l(bridge.pending_mu);
      auto it = bridge.pending_calls.find(id);
      if (it != bridge.pending_calls.end()) {
        outputs = std::move(it->second.outputs);
        spooled = std::move(it->second.spooled);
        replied = it->second.replied;
        bridge.pending_calls.erase(it);
      }
    }
    // The page's side lets go of the inputs it was handed.
    if (handed && !replied) page.call_ended(id);
    if (again) {
      resent = true;
      // The next page may offer other operations, so the check is repeated, and the record brings
      // the new epoch that the registration compares.
      editor = editor_offering(bridge, call);
      if (!editor) return std::unexpected(editor.error());
      continue;
    }
    if (!outcome->has_value()) return std::unexpected(outcome->error());
    return EditorCallResult{std::move(**outcome), std::nullopt, std::move(outputs), std::move(spooled)};
  }
}

std::expected<EditorCallResult, EditorError> editor_call(platform::Application& app, Bridge& bridge,
                                                         const EditorCall& call, const LiveRunner& live) {
  AppEditorPage page(app);
  return editor_call(page, bridge, call, live);
}

// Chooses the route. Without a working copy or live window the call goes to the hidden page, and
// so does an operation that cannot run live when just a working copy is given. The same operation
// with a live window is refused, since the hidden page does not have that window's document.
std::expected<EditorCallResult, EditorError> editor_call(EditorPage& page, Bridge& bridge, const EditorCall& call,
                                                         const LiveRunner& live) {
  bool aimed_at_window = call.working_copy || call.live_window;
  if (!aimed_at_window || (!is_live_operation(call.operation) && !call.live_window))
    return hidden_editor_call(page, bridge, call);
  if (!is_live_operation(call.operation)) return std::unexpected(EditorError{"", NOT_LIVE_TEXT});
  if (!live) return std::unexpected(error(codes::UNAVAILABLE, "The live channel to Zanfo Veverid is not available."));

  LiveRun run;
  if (call.working_copy) run.path = call.working_copy->string();
  run.window = call.live_window;
  run.operation = call.operation;
  run.args = call.args;
  if (run.args.is_object()) {
    // The live run names its document by path or window, so its copy of the arguments goes without
    // these two; call.args is left as it was.
    run.args.erase("input");
    run.args.erase("password");
  }
  // The working copy is already named by run.path and is left out; other inputs, such as a second
  // file to merge, are passed by path.
  for (const auto& [token, input] : call.inputs)
    if (!call.working_copy || !prefs::same_path(input.path, *call.working_copy))
      run.inputs.emplace(token, input.path.string());
  run.based_on = call.based_on.value_or(Json(nullptr));

  auto answer = live(run, call.progress, call.cancel);
  if (!answer) return std::unexpected(answer.error());
  return split_live_answer(std::move(*answer));
}

// Gives none for any reason the editor is not ready, without saying which. Unlike wait_for_editor
// it does not set GaveUp when time runs out, so a short wait here does not spoil later calls.
// Ready is tested before the deadline, so even a timeout of zero finds an editor that is already
// there.
std::optional<EditorReady> wait_for_ready(Bridge& bridge, std::optional<std::chrono::milliseconds> timeout,
                                          const std::shared_ptr<CancelSignal>& cancel) {
  auto deadline = deadline_after(timeout.value_or(bridge.timeouts.tools_list));
  auto snap = bridge.editor_state.current();
  for (;;) {
    if (snap.value.is_ready()) return snap.value.ready;
    if (snap.value.kind != EditorState::Kind::Loading || snap.closed) return std::nullopt;
    if ((cancel && cancel->cancelled()) || Clock::now() >= deadline) return std::nullopt;
    wait_loading(bridge, snap, deadline, cancel);
    snap = bridge.editor_state.current();
  }
}

}  // namespace zanfo::mcp::bridge
