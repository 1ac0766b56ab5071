// Cost of the access check of one page-to-native call, beside a bare hash
// lookup of the command name.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "context/context.h"
#include "lib/report.h"
#include "rete/editor_address.h"

namespace {

struct Call {
  std::string key, label, url;
};

using Clock = std::chrono::steady_clock;

// The callable gets the whole count and loops inside itself, so the clock is read once before and
// once after the batch and its cost is spread over n. n must not be zero, as it is the divisor: 35
// ms for 1,000,000 calls gives 35 ns.
template <typename F>
double ns_per_call(std::size_t n, F&& f) {
  auto start = Clock::now();
  f(n);
  auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return elapsed / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  // strtoull gives 0 for text that is not a number, so "abc" and "0" both end up at the default.
  if (n == 0) n = 1'000'000;
  // Set before the context is generated, with the same origin as the dev URLs in the list below;
  // the last argument replaces an inherited value.
  setenv("ZANFO_EDITOR_DEV_ORIGIN", "http://127.0.0.1:43117", 1);
  auto ctx = zanfo::context::generate_context();
  if (!ctx) {
    std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
    return 1;
  }
  const std::string prod = zanfo::rete::production_editor_origin();
  const std::vector<Call> calls = {
      {"update_menu", "editor-1", prod + "/editor?shell=zanfo-desktop&v=110"},
      {"set_menu_state", "editor-12", prod + "/editor?shell=zanfo-desktop&v=110#page=3"},
      {"save_file_path", "editor-2", "http://127.0.0.1:43117/editor?shell=zanfo-desktop&v=110"},
      {"retry_editor", "editor-1", "zanfo://localhost/non-raggiungibile"},
      {"support_send", "support", "zanfo://localhost/supporto"},
      {"plugin:window|close", "preferences", "zanfo://localhost/preferenze"},
      {"open_external", "pdf-received", "zanfo://localhost/pdf-ricevuto"},
      {"close_window", "tutorials", prod + "/tutorial"},
      {"support_send", "editor-1", "http://127.0.0.1:43117/editor"},  // refused
      {"mcp_ready", "editor-1", prod + "/editor"},                    // refused
      {"save_file_path", "editor-1", "https://evil.example/editor"},  // refused
      {"unknown_command", "editor-1", prod + "/editor"},              // refused
  };

  // Reference: a hash lookup of the key alone.
  std::unordered_map<std::string, int> names;
  for (const auto& [key, entries] : ctx->access_table().map()) names.emplace(key, static_cast<int>(entries.size()));

  std::vector<double> check_runs, ref_runs;
  std::size_t admitted = 0, found = 0;
  // Both sides take turns within a run, so a drift in machine speed touches both. The two counters
  // add up over all five runs, up to 5n, while refusals below covers a single pass of n.
  for (int run = 0; run < 5; ++run) {
    check_runs.push_back(ns_per_call(n, [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        // The kinds are taken in turn: 1,000,000 calls make 83,333 full rounds of the 12 plus the
        // first 4 again.
        const auto& c = calls[i % calls.size()];
        // The sum is printed at the end, which keeps the result of each call in use.
        admitted += ctx->admits(c.key, c.label, c.url) ? 1 : 0;
      }
    }));
    ref_runs.push_back(ns_per_call(n, [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto& c = calls[i % calls.size()];
        found += names.find(c.key) != names.end() ? 1 : 0;
      }
    }));
  }
  // check() builds the refusal text as well: measure the mix through it once.
  std::size_t refusals = 0;
  double check_text = ns_per_call(n, [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto& c = calls[i % calls.size()];
      refusals += ctx->check(c.key, c.label, c.url).has_value() ? 1 : 0;
    }
  });

  // With five runs the median is the third smallest, so one or two slow runs do not set the
  // figure.
  double a = bench::median(check_runs), r = bench::median(ref_runs);
  std::printf("access_check_bench: %zu calls, %zu kinds, medians of 5 alternated runs\n", n, calls.size());
  bench::ratio_row("access check of one page call (Context::admits)", a, r, "ns", -1, "hash lookup of the name");
  bench::limit_row("  Context::admits per call", a, 1000, "ns");
  std::printf("  Context::check, with the refusal text: %.1f ns per call\n", check_text);
  std::printf("  (admitted %zu, found %zu, refused %zu)\n", admitted, found, refusals);
  // Only the admits median decides the exit status here; the ratio and the check figure are
  // informative.
  return a < 1000.0 ? 0 : 1;
}
