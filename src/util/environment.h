#pragma once
// Secrets in the environment stay with this process: they are taken out of
// it at start, so that no child and none of the web engine's processes
// inherits one (and none of them can hand one to a page).
#include <optional>
#include <string>
#include <string_view>

namespace zanfo::util {

// Whether a variable holds a secret, by its name: ZANFO_SUPPORT_KEY and any
// that names a key (…_KEY), a token, a password or a secret.
bool is_secret_variable(std::string_view name);

// Takes every such variable out of the environment, keeping its value for
// secret_variable. Called first at start, before any other thread runs.
void take_secret_variables();

// A secret variable's value: as taken at start, else (nothing was taken,
// as in tests) as the environment has it now.
std::optional<std::string> secret_variable(std::string_view name);

}  // namespace zanfo::util
