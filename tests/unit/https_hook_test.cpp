/*
 * Checks how make_hook_request recognizes a main document and that HTTPS_HOOK accepts a single
 * record. The URLs are compared as plain strings, and an absent main URL is not the same as an
 * empty one. The cell is shared by the process, so the record set here stays in it.
 */
#include <gtest/gtest.h>

#include "native/https/hook.h"

using namespace zanfo;

TEST(HttpsHook, MainDocumentOnlyWhenTheUrlsAreEqual) {
  struct Case {
    std::string url;
    std::optional<std::string> main;
    bool is_main;
  } cases[] = {
      {"https://e/editor", "https://e/editor", true},
      {"https://e/app.js", "https://e/editor", false},
      {"https://e/editor", "https://e/editor/", false},
      {"", std::nullopt, false},
      {"", "", true},
      {"https://e/editor", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = make_hook_request(c.url, "GET", {{"Accept", "*/*"}}, "", c.main);
    EXPECT_EQ(r.is_main_document, c.is_main) << c.url << " | " << c.main.value_or("(none)");
    EXPECT_EQ(r.main_document_url, c.main);
  }
}

TEST(HttpsHook, TheCellKeepsTheFirstRecord) {
  HttpsHook first;
  first.before_network = [](const HookRequest&) -> std::optional<HookResponse> { return HookResponse{{}, "", 204}; };
  EXPECT_TRUE(HTTPS_HOOK.set(first));
  // The refused record has no before_network, so the 204 below can only come from the first one.
  EXPECT_FALSE(HTTPS_HOOK.set(HttpsHook{}));
  auto hook = HTTPS_HOOK.get();
  ASSERT_TRUE(hook && hook->before_network);
  auto answer = hook->before_network(make_hook_request("https://e/x", "GET", {}, "", std::nullopt));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204);
  EXPECT_TRUE(answer->headers.empty() && answer->body.empty());
}
