#pragma once
// The desktop mode's live commands: the page of an editor window reports its
// editor ready, reads the inputs and writes the outputs of a running live
// operation, reports its progress and answers it. Every call is tied to the
// window that sends it.

#include "platform/application.h"
#include "platform/commands.h"

namespace zanfo::mcp::live {

void mcp_live_ready(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);
void mcp_live_read_input(platform::Application& app, const platform::CommandRequest& req,
                         const platform::Responder& r);
void mcp_live_write_output(platform::Application& app, const platform::CommandRequest& req,
                           const platform::Responder& r);
void mcp_live_progress(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);
void mcp_live_reply(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);

}  // namespace zanfo::mcp::live
