#pragma once
#include <memory>

#include "mcp/server/transport.h"

namespace zanfo::test {

// Lets a test keep the memory transport after the session let go of it.
class ForwardTransport : public mcp::server::LineTransport {
 public:
  explicit ForwardTransport(std::shared_ptr<mcp::server::MemoryTransport> t) : t_(std::move(t)) {}
  Read read_line() override { return t_->read_line(); }
  std::expected<void, std::string> write_line(std::string_view line) override { return t_->write_line(line); }
  void close() override { t_->close(); }

 private:
  std::shared_ptr<mcp::server::MemoryTransport> t_;
};

}  // namespace zanfo::test
