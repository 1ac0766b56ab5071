/*
 * Checks the text helpers mostly through tables of input and expected output: Base64, UTF-8 repair
 * and counting, trimming, escaping, number parsing and JSON output. Several tests also hold two
 * helpers against each other, so that validity agrees with lossy conversion, blankness with
 * trimming, and computed JSON size with the dumped text. Failure is expected as an empty optional
 * or as replacement characters, depending on the helper. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

using namespace zanfo;

TEST(Base64, RoundTripsEveryLengthAndRefusesBadInput) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    auto enc = util::base64_encode(bytes);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(util::base64_decode(enc), bytes);
    // The string grows by one byte per round, so lengths 0 to 299 are encoded. As 37 is odd, the
    // first 256 values of `i * 37` modulo 256 are all different, and every byte value gets its
    // turn.
    bytes += static_cast<char>((i * 37) & 0xFF);
  }
  EXPECT_EQ(util::base64_encode("foob"), "Zm9vYg==");
  // In order: a length that is no multiple of four, a character outside the alphabet, data after
  // padding, padding at the front, and a lone character, whose 6 bits cannot make up a byte.
  for (const char* bad : {"Zm9vYg=", "Zm9v!g==", "Zg=a", "=Zm9", "Z==="})
    EXPECT_FALSE(util::base64_decode(bad).has_value()) << bad;
}

TEST(Text, Utf8AndTruncation) {
  EXPECT_TRUE(util::is_valid_utf8("caff\xC3\xA8"));
  EXPECT_FALSE(util::is_valid_utf8("\xC3"));
  EXPECT_FALSE(util::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(util::to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // The limit counts characters, not bytes: two characters here keep four bytes.
  EXPECT_EQ(util::truncate_chars("\xC3\xA8\xC3\xA8x", 2), "\xC3\xA8\xC3\xA8");
  EXPECT_EQ(util::trim_trailing("a.pdf.pdf.pdf", ".pdf"), "a");
  EXPECT_EQ(util::html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // Passing false leaves the apostrophe alone; double quotes are still escaped.
  EXPECT_EQ(util::html_escape("<a href=\"x\">'&'</a>", false), "&lt;a href=&quot;x&quot;&gt;'&amp;'&lt;/a&gt;");
  std::string hex;
  // The rejected characters include the direct neighbours of the accepted ranges: "/" and ":"
  // around the digits, "@" and "G" around A-F, "`" and "g" around a-f.
  for (char c : std::string_view("09afAFgG/:@`"))
    hex += std::to_string(util::hex_digit_value(c)) + " ";
  EXPECT_EQ(hex, "0 9 10 15 10 15 -1 -1 -1 -1 -1 -1 ");
}

// A truncated sequence that could still have become valid collapses into one replacement, so F0 9F
// 98 gives one. Where the second byte already rules the sequence out, each byte is replaced
// separately, so ED A0 80 gives three.
TEST(Text, LossyDecodingGivesOneReplacementPerMaximalIllFormedSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xE2\x82x", R + "x"},                  // truncated three-byte sequence
      {"\xF0\x9F\x98", R},                     // truncated four-byte sequence at the end
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},                      // overlong: C0 and C1 are never lead bytes
      {"\xE0\x80\xAF", R + R + R},             // overlong three-byte form
      {"\xF0\x80\x80\xAF", R + R + R + R},    // overlong four-byte form
      {"\xED\xA0\x80", R + R + R},             // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},    // past U+10FFFF
      {"\x80\xBF", R + R},                      // lone continuation bytes
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},      // well-formed stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::to_utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
    // The code-point reader agrees with the lossy conversion.
    std::string again;
    // `next_code_point` moves `i` forward itself, hence no increment in the loop; it has to
    // advance on ill-formed bytes too, or the loop would not end.
    for (std::size_t i = 0; i < c.in.size();) util::append_utf8(again, util::next_code_point(c.in, i));
    EXPECT_EQ(again, c.out) << ::testing::PrintToString(c.in);
    // Each replacement counts as one character.
    std::size_t lead_bytes = 0;
    // Continuation bytes have the form 10xxxxxx, so counting the others counts characters. For E2
    // 82 "x" the output is EF BF BD 78, which gives 2.
    for (unsigned char b : c.out) lead_bytes += (b & 0xC0) != 0x80;
    EXPECT_EQ(util::code_point_count(c.in), lead_bytes) << ::testing::PrintToString(c.in);
  }
  // Truncation counts the broken pair as one character but returns the original bytes, without
  // replacing them.
  EXPECT_EQ(util::truncate_chars("\xE2\x82x\xC3\xA8", 2), "\xE2\x82x");
}

TEST(Text, UnicodeWhiteSpaceTrim) {
  // Several rows share the prefix E2 80 and differ in what follows: 80 and A8 complete white
  // space, 8B does not, and the bare prefix is kept as it is.
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\n a b \r\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x"},  // no-break, ideographic space, line separator
      {"\xC0\xA0" "a", "\xC0\xA0" "a"},                     // an overlong space is no white space
      {"a\xC0\xA0", "a\xC0\xA0"},
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},            // nor is a byte-order mark
      {"\xE2\x80", "\xE2\x80"},
      {" \xE2\x80\x8B ", "\xE2\x80\x8B"},            // zero width space is not White_Space
      {" \xE2\x80\x80 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::trim_white_space(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(util::is_blank(c.in), c.out.empty()) << ::testing::PrintToString(c.in);
  }
}

// An empty search text matches nowhere and leaves the input unchanged.
TEST(Text, ReplaceAllAndPercentEncode) {
  struct Case {
    std::string text, from, to, out;
  } cases[] = {
      {"__A__ and __A__", "__A__", "x", "x and x"},
      {"aaa", "a", "aa", "aaaaaa"},  // what was inserted is not searched again
      {"abc", "", "x", "abc"},
      {"abc", "d", "x", "abc"},
      {"abab", "ab", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::replace_all(c.text, c.from, c.to), c.out) << c.text;
  EXPECT_EQ(util::percent_encode("a b/c~\xC3\xA8"), "a%20b%2Fc~%C3%A8");
  // The second argument lists extra characters to leave as they are; "%" is not among them and
  // becomes "%25".
  EXPECT_EQ(util::percent_encode("/tmp/a b/@c%", "/@"), "/tmp/a%20b/@c%25");
  // The form encoding keeps "*" and escapes "~", a space is "+".
  EXPECT_EQ(util::form_encode("a b*c~+\xC3\xA8"), "a+b*c%7E%2B%C3%A8");
}

// The whole text must be digits after at most one plus sign. 4294967295 is the largest 32-bit
// value, and one more gives no value instead of wrapping to 0.
TEST(Text, DecimalWithAnOptionalPlus) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"7", 7}, {"+7", 7}, {"007", 7}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"-1", std::nullopt},
      {" 1", std::nullopt}, {"1a", std::nullopt}, {"0x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_decimal<std::uint32_t>(c.text), c.value) << c.text;
}

TEST(Json, QuoteIsScriptSafeAndDumpNeverThrows) {
  // U+2028 is legal inside a JSON string but ended a line in older JavaScript string literals, so
  // it is written as an escape.
  EXPECT_EQ(util::json_quote("a\"b\\c\n\xE2\x80\xA8"), "\"a\\\"b\\\\c\\n\\u2028\"");
  EXPECT_EQ(util::json_quote("plain text / ~"), "\"plain text / ~\"");
  Json j = {{"name", std::string("bad\xFF")}};
  EXPECT_EQ(util::dump_json(j), "{\"name\":\"bad\xEF\xBF\xBD\"}");
  // The opening bracket checks that appending keeps what the string already holds.
  std::string appended = "[";
  util::append_json(appended, j);
  EXPECT_EQ(appended, "[{\"name\":\"bad\xEF\xBF\xBD\"}");
  EXPECT_FALSE(util::parse_json("{\"a\":").has_value());
  // A fraction yields no value rather than being cut to 1.
  EXPECT_EQ(util::get_int(*util::parse_json("{\"n\": 1.5}"), "n"), std::nullopt);
}

// The decision goes by how the number is written, not by its value: "1.0" is refused although it
// is whole. The upper bound is the full unsigned 64-bit range.
TEST(Json, NonNegativeIntegers) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> n;
  } cases[] = {
      {"0", 0}, {"7", 7}, {"18446744073709551615", UINT64_MAX}, {"-1", std::nullopt}, {"1.0", std::nullopt},
      {"\"3\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::non_negative_integer(*util::parse_json(c.json)), c.n) << c.json;
}

// `json_text_size` must equal the length of the dump in bytes, so the samples include escapes,
// multi-byte characters and numbers whose written length is easy to get wrong. Both the plain and
// the ordered JSON type are checked.
TEST(Json, TextSizeAndAppendAreTheDumps) {
  const char* texts[] = {
      "null", "true", "false", "0", "-12", "1.5", "1e300", "18446744073709551615", "\"\"", "[]", "{}",
      R"("a\"b\\c\/d\b\f\n\r\t\u0001\u001f\u007f")", R"("caffè ☕ 😀")", R"([1,[2,[3,{}]],{"a":[],"b":{"c":null}}])",
      R"({"content":[{"type":"text","text":"x\ny"}],"isError":false,"structuredContent":{"k":[1,2.25,"v"]}})",
  };
  for (const char* t : texts) {
    auto j = util::parse_json(t);
    ASSERT_TRUE(j) << t;
    EXPECT_EQ(util::json_text_size(*j), util::dump_json(*j).size()) << t;
    auto o = util::parse_ordered_json(t);
    EXPECT_EQ(util::json_text_size(*o), util::dump_json(*o).size()) << t;
    // Different non-empty starts show that each append adds exactly the dump and leaves the
    // earlier text in place.
    std::string a = "x", b = "y";
    util::append_json(a, *j);
    util::append_json(b, *o);
    EXPECT_EQ(a, "x" + util::dump_json(*j)) << t;
    EXPECT_EQ(b, "y" + util::dump_json(*o)) << t;
  }
}
