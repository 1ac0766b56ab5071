/*
 * Delivers one command's answer through a state that copies of a Responder share: the atomic flag
 * lets the first send reach the sink, and when the last copy goes, a call still unanswered is
 * failed.
 */
#include "platform/commands.h"

#include <fmt/format.h>

namespace zanfo::platform {

struct Responder::State {
  Sink sink;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.exchange(true) && sink) sink(CommandResult::fail("command dropped without an answer"));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::send(CommandResult result) const {
  if (!state_) return;
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(result));
}

bool Responder::answered() const { return state_ && state_->done.load(); }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace zanfo::platform
