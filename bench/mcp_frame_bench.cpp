// The tool call frame's own cost per tools/call: settings read, authorized
// folders, argument and path checks, the two trace records and the result,
// with an editor channel that answers at once; beside the catalogue lookup
// alone. Prints microseconds per call (median of several rounds).
//   mcp_frame_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "mcp/bridge.h"
#include "mcp/prefs.h"
#include "mcp/server/handler.h"
#include "mcp/server/listing.h"
#include "mcp/trace.h"

using namespace zanfo;
using namespace zanfo::mcp;
using namespace zanfo::mcp::server;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double us_per_call(std::size_t n, F&& f) {
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  if (n == 0) n = 2000;
  char tmpl[] = "/tmp/zanfo-frame-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path home = tmpl;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  fs::path docs = home / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "doc.pdf") << "%PDF-1.4\n";
  if (!save_mcp_settings(Settings{true, {docs.string()}})) return 1;

  McpServer server;
  server.bridge = bridge::Bridge::create();
  server.trace = trace::make_trace();
  server.editor = [](const bridge::EditorCall&) -> std::expected<bridge::EditorCallResult, EditorError> {
    return bridge::EditorCallResult{Json{{"pageCount", 2}, {"width", 10}, {"height", 10}}, std::nullopt,
                                    {{"png", std::string(2048, 'p')}}};
  };
  RequestContext ctx;
  ctx.id = 1;
  const Json info = {{"name", "pdf_info"}, {"arguments", {{"path", (docs / "doc.pdf").string()}}}};
  const Json render = {{"name", "pdf_render_page"}, {"arguments", {{"path", (docs / "doc.pdf").string()}, {"page", 1}}}};

  std::vector<double> info_us, render_us, lookup_us;
  for (int round = 0; round < 5; ++round) {
    info_us.push_back(us_per_call(n, [&] { (void)handle_request(server, "tools/call", info, ctx); }));
    render_us.push_back(us_per_call(n, [&] { (void)handle_request(server, "tools/call", render, ctx); }));
    lookup_us.push_back(us_per_call(n, [&] { (void)find_tool("pdf_render_page"); }));
    // Keep the trace file from rotating into the measurement.
    fs::remove(home / "data" / "com.zanfo.pdf" / "mcp" / "trace.jsonl");
  }
  std::printf("mcp_frame_bench: %zu calls per round, medians of 5 rounds\n", n);
  std::printf("  frame of pdf_info (instant editor): %.1f us per call\n", median(info_us));
  std::printf("  frame of pdf_render_page with a 2 KB PNG (instant editor): %.1f us per call\n", median(render_us));
  std::printf("  of which the catalogue lookup: %.1f us\n", median(lookup_us));
  fs::remove_all(home);
  return 0;
}
