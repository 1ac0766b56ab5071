#pragma once
// JSON written onto the end of a text being built.

#include <string>

#include "util/json.h"

namespace zanfo::util {

// dump_json(value) (compact) appended to `out`, without a text of its own.
void append_json(std::string& out, const Json& value);
void append_json(std::string& out, const OrderedJson& value);

}  // namespace zanfo::util
