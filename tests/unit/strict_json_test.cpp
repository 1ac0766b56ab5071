/*
 * Exercises a JSON parser that keeps what it reads instead of normalising it: members stay in
 * source order with their repeats, numbers keep their text, and lone surrogates are marked. A text
 * goes through strict::parse, and the value it gives then goes to narrower reads such as as_u32,
 * unique_member and to_json. Refusals are split the same way: malformed or too deeply nested text
 * fails the parse, while number range, repeated names and, by default, lone surrogates are left to
 * the reads. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/strict_json.h"

using namespace zanfo::util;

TEST(StrictJson, AcceptsWellFormedValuesKeepingMembersInOrder) {
  auto v = strict::parse(" \t\r\n{\"b\": [1, -2, 3.5e1, true, null], \"a\": \"x\\u00e9\\ud83d\\ude00\\n\", \"b\": {}}\n");
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].name, "b");
  EXPECT_EQ(v->members[1].name, "a");
  EXPECT_EQ(v->members[1].value.text, "x\xC3\xA9\xF0\x9F\x98\x80\n");
  const auto& items = v->members[0].value.items;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].as_u32(), 1u);
  EXPECT_EQ(items[1].as_i32(), -2);
  // 3.5e1 equals 35, yet a number written with a fraction or an exponent is refused by the integer
  // reads.
  EXPECT_FALSE(items[2].as_i64());
  EXPECT_EQ(items[2].text, "3.5e1");
  EXPECT_TRUE(items[3].is_bool() && items[3].boolean);
  EXPECT_TRUE(items[4].is_null());
  // A repeated name is kept; the readers decide.
  EXPECT_FALSE(strict::unique_member(*v, "b"));
  auto a = strict::unique_member(*v, "a");
  // The result has two levels: an error for a repeated name, else a pointer, which is null when
  // the name is absent.
  ASSERT_TRUE(a);
  EXPECT_NE(*a, nullptr);
  auto missing = strict::unique_member(*v, "c");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
}

TEST(StrictJson, RefusesMalformedAndHostileTexts) {
  const std::string cases[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",           // byte-order mark
      "{} x",                     // trailing text
      "{}{}",
      "{\"a\":1,}",               // trailing comma
      "[1 2]",
      "{'a':1}",
      "{\"a\" 1}",
      "\"\xFF\"",                 // invalid UTF-8 inside a string
      "{\"a\":\"\xC0\xAF\"}",     // overlong encoding
      "\"a\tb\"",                 // raw control character
      "\"\\x41\"",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "NaN",
      "tru",
      "nul",
      "\v{}",                     // not JSON white space
      "{}\f",
  };
  for (const auto& c : cases) EXPECT_FALSE(strict::parse(c)) << ::testing::PrintToString(c);
}

TEST(StrictJson, NestingDeeperThanTheLimitIsRefusedWithoutCrashing) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(strict::parse(nested(128)));
  EXPECT_FALSE(strict::parse(nested(129)));
  // Deep enough to exhaust the stack of a parser that recursed without a limit; 129 levels are
  // already refused.
  EXPECT_FALSE(strict::parse(nested(200000)));
  EXPECT_FALSE(strict::parse(std::string(200000, '{')));
}

TEST(StrictJson, IntegerReadsTakeOnlyWholeNumbersInRange) {
  // A minus sign rules out u32 even for -0, which i32 refuses as well; 150.0 and 1e2 are whole in
  // value but not in spelling.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::int32_t> i32;
  } cases[] = {
      {"0", 0u, 0},
      {"4294967295", 4294967295u, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"2147483647", 2147483647u, 2147483647},
      {"-2147483648", std::nullopt, INT32_MIN},
      {"-2147483649", std::nullopt, std::nullopt},
      {"-5", std::nullopt, -5},
      {"-0", std::nullopt, std::nullopt},
      {"150.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"123456789012345678901234567890", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = strict::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_u32(), c.u32) << c.text;
    EXPECT_EQ(v->as_i32(), c.i32) << c.text;
  }
  EXPECT_FALSE(strict::parse("\"x\"")->as_u64());
}

TEST(StrictJson, NumbersBeyondADoubleAreKeptAndMarkedTinyOnesPass) {
  // The last text has 5000 zeros after the point, so it is 1e-5001 times 1e6000, or 1e999, above
  // the double limit of about 1.8e308. The value decides, not the exponent as written.
  for (std::string t : {std::string("1e400"), std::string("-1.5e309"), std::string(100000, '9'),
                        std::string("1e99999999999999999999999"), "0." + std::string(5000, '0') + "1e6000"}) {
    auto v = strict::parse(t);
    ASSERT_TRUE(v) << t.substr(0, 40);
    EXPECT_TRUE(v->out_of_range) << t.substr(0, 40);
    EXPECT_FALSE(v->as_i64()) << t.substr(0, 40);
    EXPECT_FALSE(strict::to_json(*v)) << t.substr(0, 40);
  }
  for (std::string t : {std::string("1e-400"), std::string("123456789012345678901234567890"), std::string("0e999999"),
                        std::string("-0.0"), "0." + std::string(400, '0') + "1"}) {
    auto v = strict::parse(t);
    ASSERT_TRUE(v) << t.substr(0, 40);
    EXPECT_FALSE(v->out_of_range) << t.substr(0, 40);
  }
}

TEST(StrictJson, LoneSurrogatesReadAsReplacementUnlessRefused) {
  struct Case {
    const char* text;
    const char* read;
    bool lone;
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD", true},
      {R"("\udc00x")", "\xEF\xBF\xBDx", true},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A", true},
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80", true},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", false},
  };
  for (const auto& c : cases) {
    auto v = strict::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->text, c.read) << c.text;
    EXPECT_EQ(v->lone_surrogate, c.lone) << c.text;
    EXPECT_EQ(v->as_string().has_value(), !c.lone) << c.text;
    EXPECT_EQ(strict::parse(c.text, {.accept_lone_surrogates = false}).has_value(), !c.lone) << c.text;
  }
  // In a member name too.
  EXPECT_FALSE(strict::parse(R"({"\udc00": 1})", {.accept_lone_surrogates = false}));
  auto v = strict::parse(R"({"\udc00": 1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members.at(0).name, "\xEF\xBF\xBD");
}

TEST(StrictJson, ConvertsToJsonAndFindsRepeatedMembersAtAnyDepth) {
  auto v = strict::parse(
      R"({"u": 18446744073709551615, "i": -3, "z": -0, "d": 1.5e1, "big": 1e20, "t": [true, null, "s"]})");
  ASSERT_TRUE(v);
  auto j = strict::to_json(*v);
  ASSERT_TRUE(j);
  // dump sorts by name. The largest u64 stays exact, 1.5e1 and 1e20 become doubles, and -0,
  // refused by as_i32, is written as 0.
  EXPECT_EQ(j->dump(), R"({"big":1e+20,"d":15.0,"i":-3,"t":[true,null,"s"],"u":18446744073709551615,"z":0})");
  struct Case {
    const char* text;
    std::optional<std::string> repeated;
  } cases[] = {
      {R"({"a": {"b": 1}, "c": {"b": 2}})", std::nullopt},
      {R"({"a": {"b": 1, "b": 2}})", "b"},
      {R"([{"k": 1, "k": 1}])", "k"},
      {R"({"x": 1, "x": 2})", "x"},
  };
  // A name counts as repeated within one object, so `b` in two sibling objects is no repeat.
  for (const auto& c : cases) EXPECT_EQ(strict::repeated_member(*strict::parse(c.text)), c.repeated) << c.text;
}
