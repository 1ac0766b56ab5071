// The tool call frame's own cost per tools/call: settings check, authorized
// folders, argument and path checks, the two trace records and the result,
// with an editor channel that answers at once. The reference, in alternated
// rounds: what any JSON-RPC server does for the same call (the request line
// read, the same answer built and written). Target: the frame's own work
// (frame minus reference) <= 300 us per call. Medians of several rounds.
//   mcp_frame_bench [calls]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "lib/report.h"
#include "mcp/bridge.h"
#include "mcp/prefs.h"
#include "mcp/server/handler.h"
#include "mcp/server/results.h"
#include "mcp/trace.h"
#include "util/json.h"

using namespace zanfo;
using namespace zanfo::mcp;
using namespace zanfo::mcp::server;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

  // The reference: the request line read and the frame's own answer of the
  // same call written again, as a server that does nothing else would.
  auto line_of = [](const Json& params) {
    return util::dump_json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}});
  };
  auto answer_of = [&](const Json& params) {
    auto a = handle_request(server, "tools/call", params, ctx);
    return a ? *a : OrderedJson::object();
  };
  const std::string info_line = line_of(info), render_line = line_of(render);
  const OrderedJson info_answer = answer_of(info), render_answer = answer_of(render);
  auto reference = [](const std::string& line, const OrderedJson& answer) {
    auto request = util::parse_json(line);
    if (!request) std::abort();
    OrderedJson reply = OrderedJson::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = (*request)["id"];
    reply["result"] = answer;
    (void)util::dump_json(reply);
  };

  constexpr int ROUNDS = 7;
  std::vector<double> info_us, render_us, info_ref_us, render_ref_us;
  for (int round = 0; round < ROUNDS; ++round) {
    info_ref_us.push_back(us_per_call(n, [&] { reference(info_line, info_answer); }));
    info_us.push_back(us_per_call(n, [&] { (void)handle_request(server, "tools/call", info, ctx); }));
    render_ref_us.push_back(us_per_call(n, [&] { reference(render_line, render_answer); }));
    render_us.push_back(us_per_call(n, [&] { (void)handle_request(server, "tools/call", render, ctx); }));
    // Keep the trace file from rotating into the measurement.
    fs::remove(home / "data" / "com.zanfo.pdf" / "mcp" / "trace.jsonl");
  }
  fs::remove_all(home);
  double info_frame = bench::median(info_us), info_ref = bench::median(info_ref_us);
  double render_frame = bench::median(render_us), render_ref = bench::median(render_ref_us);
  std::printf("mcp_frame_bench: %zu calls per round, medians of %d alternated rounds\n", n, ROUNDS);
  bench::ratio_row("frame of pdf_info (instant editor)", info_frame, info_ref, "us", -1, "request read and answer written");
  bench::limit_row("  own work of the frame (frame minus reference)", info_frame - info_ref, 300, "us");
  bench::ratio_row("frame of pdf_render_page with a 2 KB PNG", render_frame, render_ref, "us", -1,
                   "request read and answer written");
  bench::limit_row("  own work of the frame (frame minus reference)", render_frame - render_ref, 300, "us");
  return 0;
}
