#include <gtest/gtest.h>

#include <string>

#include "lib/page_scripts.h"

using namespace zanfo;

// The interception recognises the logger's reports by PAGE_LOG_SINK + "/",
// so the logger must send to exactly that, on a host that never resolves.
TEST(PageScripts, LoggerSendsToTheSinkTheInterceptionAnswers) {
  std::string sink(PAGE_LOG_SINK);
  ASSERT_TRUE(sink.starts_with("https://"));
  std::string host = sink.substr(8);
  EXPECT_EQ(host.find('/'), std::string::npos);
  EXPECT_TRUE(host.ends_with(".invalid")) << host;
  std::string logger(page_error_logger_script());
  EXPECT_NE(logger.find("'" + sink + "/'"), std::string::npos);
  EXPECT_EQ(logger.find("@ZANFO_PAGE_LOG_SINK@"), std::string::npos);
}

// The init script is one function expression joined from its sections.
TEST(PageScripts, InitScriptIsOneCalledFunction) {
  std::string init(editor_init_script());
  EXPECT_TRUE(init.starts_with("(function () {\n'use strict';\n"));
  EXPECT_TRUE(init.ends_with("})();\n"));
  EXPECT_NE(init.find("window.__zanfoInvoke"), std::string::npos);
  EXPECT_FALSE(live_host_script().empty());
}
