#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zanfo::platform {

// Why a wait for an answer from the main thread ended without one: the loop
// took no closure, dropped it (or the callback) unanswered, or the limit
// passed first.
enum class NoReply { NotPosted, Dropped, TimedOut };

template <typename T>
class ReplyWait;

// The giving side of one answer from the main thread. Copies share it, one in
// each closure or callback that may answer; the first answer counts, and once
// every copy is gone unanswered the waiting side reads NoReply::Dropped.
template <typename T>
class Reply {
 public:
  void operator()(T value) const {
    if (!slot_) return;
    std::call_once(slot_->once, [&] { slot_->promise.set_value(std::move(value)); });
  }

 private:
  struct Slot {
    std::promise<T> promise;
    std::once_flag once;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();

  template <typename U>
  friend std::pair<Reply<U>, ReplyWait<U>> make_reply();
};

// The waiting side of a Reply.
template <typename T>
class ReplyWait {
 public:
  // Until the answer comes, or every giving copy is gone.
  std::expected<T, NoReply> get() { return take(); }
  // At most `limit`; an answer given later is dropped.
  std::expected<T, NoReply> get_for(std::chrono::milliseconds limit) {
    if (future_.wait_for(limit) != std::future_status::ready) return std::unexpected(NoReply::TimedOut);
    return take();
  }

 private:
  explicit ReplyWait(std::future<T> f) : future_(std::move(f)) {}
  std::expected<T, NoReply> take() {
    try {
      return std::expected<T, NoReply>(std::in_place, future_.get());
    } catch (const std::future_error&) {
      return std::unexpected(NoReply::Dropped);
    }
  }
  std::future<T> future_;

  template <typename U>
  friend std::pair<Reply<U>, ReplyWait<U>> make_reply();
};

template <typename T>
std::pair<Reply<T>, ReplyWait<T>> make_reply() {
  Reply<T> reply;
  ReplyWait<T> wait(reply.slot_->promise.get_future());
  return {std::move(reply), std::move(wait)};
}

// Queues a closure for the main thread; false when the loop is gone.
using MainPost = std::function<bool(std::function<void()>)>;

// Runs fn on the main thread and waits for its answer (at most `limit`, when
// given). `here`: the caller is on the main thread already, and fn runs at once.
template <typename T>
std::expected<T, NoReply> run_on_main(const MainPost& post, bool here, std::function<T()> fn,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  if (here) return std::expected<T, NoReply>(std::in_place, fn());
  auto [reply, wait] = make_reply<T>();
  // The closure holds the only giving copy: dropped unrun, it says so.
  if (!post([reply = std::move(reply), fn = std::move(fn)] { reply(fn()); })) return std::unexpected(NoReply::NotPosted);
  return limit ? wait.get_for(*limit) : wait.get();
}

}  // namespace zanfo::platform
