#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/headless/headless.h"
#include "rete/connectivity.h"
#include "rete/editor_address.h"
#include "support/test_env.h"

using namespace zanfo;

TEST(Connectivity, HostAndPortOfAddresses) {
  using HP = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(rete::url_host_port("https://editor.example/editor?x"), (HP{{"editor.example", "443"}}));
  EXPECT_EQ(rete::url_host_port("http://127.0.0.1:43117/editor"), (HP{{"127.0.0.1", "43117"}}));
  EXPECT_EQ(rete::url_host_port("http://[::1]:8080/"), (HP{{"::1", "8080"}}));
  EXPECT_EQ(rete::url_host_port("http://u:p@h/"), (HP{{"h", "80"}}));
  EXPECT_EQ(rete::url_host_port("zanfo"), std::nullopt);
  EXPECT_EQ(rete::url_host_port("http:///x"), std::nullopt);
}

// EDITOR_URL is fixed on first use, so one test covers both probe outcomes.
TEST(Connectivity, StartPageFollowsTheProbe) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  test::ScopedEnv dev("ZANFO_EDITOR", "dev");
  test::ScopedEnv o("ZANFO_EDITOR_DEV_ORIGIN", origin);
  ASSERT_EQ(rete::EDITOR_URL(), origin + "/editor?shell=zanfo-desktop&v=110");

  platform::HeadlessApplication app;
  ASSERT_TRUE(app.create_window({.label = "editor-1", .url = "zanfo://localhost/avvio"}));
  rete::choose_start_page(app, "editor-1");
  app.pump();
  EXPECT_EQ(app.window("editor-1")->url(), rete::EDITOR_URL());
  {
    std::lock_guard l(rete::LAST_PROBE.mu);
    EXPECT_TRUE(rete::LAST_PROBE.at.has_value());
  }

  ::close(lfd);  // now refused
  rete::choose_start_page(app, "editor-1");
  app.pump();
  EXPECT_EQ(app.window("editor-1")->url(), rete::UNREACHABLE_PAGE);
}
