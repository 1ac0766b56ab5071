// Secrets in the environment: known by their names, taken out of the
// process's environment at start, so that no child inherits one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "util/environment.h"

using namespace zanfo;

TEST(SecretVariables, KnownByTheirNames) {
  struct Case {
    const char* name;
    bool secret;
  };
  // Names are compared in any case and by their words: "KEYBOARD" and "GNOME_KEYRING_CONTROL" only
  // contain KEY, and AWS_ACCESS_KEY_ID names an identifier. PWD and OLDPWD are the shell's
  // folders, while MYSQL_PWD is a password.
  const std::vector<Case> cases = {
      {"ZANFO_SUPPORT_KEY", true},  {"OPENAI_API_KEY", true},     {"anthropic_api_key", true},
      {"AWS_SECRET_ACCESS_KEY", true}, {"GITHUB_TOKEN", true},    {"HF_TOKEN", true},
      {"PGPASSWORD", true},         {"MYSQL_PWD", true},          {"DB_PASSWD", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true}, {"STRIPE_APIKEY", true}, {"SSH_KEYS", true},
      {"PATH", false},              {"HOME", false},              {"PWD", false},
      {"OLDPWD", false},            {"AWS_ACCESS_KEY_ID", false}, {"GNOME_KEYRING_CONTROL", false},
      {"SSH_AUTH_SOCK", false},     {"XAUTHORITY", false},        {"DBUS_SESSION_BUS_ADDRESS", false},
      {"ZANFO_SUPPORT_URL", false}, {"KEYBOARD", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(util::is_secret_variable(c.name), c.secret) << c.name;
}

TEST(SecretVariables, TakenOutOfTheEnvironmentAndKeptForThisProcessOnly) {
  ::setenv("ZANFO_SUPPORT_KEY", "zpk0123", 1);
  ::setenv("SOME_SERVICE_TOKEN", "t-456", 1);
  ::setenv("ZANFO_KEPT_SETTING", "plain", 1);
  // Before the variables are taken, the lookup still finds the value in the environment.
  EXPECT_EQ(util::secret_variable("ZANFO_SUPPORT_KEY"), "zpk0123") << "before: the environment's";
  // From here on getenv no longer finds the secrets, in this test or in later ones of the same
  // process; secret_variable answers from the copy kept in memory.
  util::take_secret_variables();
  EXPECT_EQ(std::getenv("ZANFO_SUPPORT_KEY"), nullptr);
  EXPECT_EQ(std::getenv("SOME_SERVICE_TOKEN"), nullptr);
  EXPECT_STREQ(std::getenv("ZANFO_KEPT_SETTING"), "plain");
  EXPECT_EQ(util::secret_variable("ZANFO_SUPPORT_KEY"), "zpk0123");
  EXPECT_EQ(util::secret_variable("SOME_SERVICE_TOKEN"), "t-456");
  // A name that looks secret but was never set gives no value.
  EXPECT_EQ(util::secret_variable("OTHER_TOKEN"), std::nullopt);

  // A child gets the rest of the environment, and none of them.
  auto child = platform::run_child_output({"env"}, std::chrono::seconds(20));
  ASSERT_TRUE(child) << child.error();
  EXPECT_NE(child->out.find("ZANFO_KEPT_SETTING=plain\n"), std::string::npos);
  // The child's output is searched for the values, so a secret passed on under another name would
  // be found too.
  EXPECT_EQ(child->out.find("zpk0123"), std::string::npos);
  EXPECT_EQ(child->out.find("t-456"), std::string::npos);
  ::unsetenv("ZANFO_KEPT_SETTING");
}
