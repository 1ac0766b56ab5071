/*
 * Turns a body's result into one answer: a value resolves the command, null standing in where
 * there is none, and an error rejects it with its text.
 */
#pragma once
// Answering a command from a body's result.
#include <expected>
#include <string>

#include "platform/commands.h"
#include "util/json.h"

namespace zanfo::commands {

inline void answer(const platform::Responder& r, const std::expected<void, std::string>& result) {
  if (result)
    r.resolve(nullptr);
  else
    r.reject(result.error());
}

inline void answer(const platform::Responder& r, std::expected<Json, std::string> result) {
  if (result)
    r.resolve(std::move(*result));
  else
    r.reject(std::move(result.error()));
}

}  // namespace zanfo::commands
