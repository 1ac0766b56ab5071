#pragma once
// Readers of a command's arguments, refusing a missing or ill-typed argument
// with the framework's binding texts ("invalid args `key` for command `name`:
// ..."). Optional readers take an absent key and null as none. A raw byte
// body has no arguments: every reader refuses it with the bytes-payload text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands.h"

namespace zanfo::commands {

// "invalid args `{key}` for command `{name}`: {reason}".
// The framework's name for the type a JSON value has ("a string", "a map"…).
const char* found_type(const Json& v);
std::string invalid_args(const platform::CommandRequest& req, std::string_view key, std::string_view reason);
std::string missing_key(const platform::CommandRequest& req, std::string_view key);
std::string wrong_type(const platform::CommandRequest& req, std::string_view key, const Json& value,
                       std::string_view expected);

// The argument, or null when the arguments are no object or lack it.
const Json* member(const platform::CommandRequest& req, const char* key);

std::expected<std::uint64_t, std::string> u64_arg(const platform::CommandRequest& req, const char* key);
std::expected<bool, std::string> bool_arg(const platform::CommandRequest& req, const char* key);
std::expected<std::string, std::string> string_arg(const platform::CommandRequest& req, const char* key);
std::expected<double, std::string> number_arg(const platform::CommandRequest& req, const char* key);
std::expected<std::optional<double>, std::string> opt_number_arg(const platform::CommandRequest& req,
                                                                 const char* key);
std::expected<std::optional<std::string>, std::string> opt_string_arg(const platform::CommandRequest& req,
                                                                      const char* key);

std::expected<std::optional<std::uint32_t>, std::string> opt_u32_arg(const platform::CommandRequest& req,
                                                                      const char* key);
std::expected<std::optional<bool>, std::string> opt_bool_arg(const platform::CommandRequest& req, const char* key);
std::expected<std::vector<std::string>, std::string> string_list_arg(const platform::CommandRequest& req,
                                                                     const char* key);

// A header of a raw-body request, by name in lower case (the page's casing
// is ignored).
std::optional<std::string> header(const platform::CommandRequest& req, std::string_view lower_name);

}  // namespace zanfo::commands
