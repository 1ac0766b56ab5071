#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/json.h"
#include "util/text.h"

using namespace zanfo;

TEST(Base64, RoundTripsEveryLengthAndRefusesBadInput) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    auto enc = util::base64_encode(bytes);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(util::base64_decode(enc), bytes);
    bytes += static_cast<char>((i * 37) & 0xFF);
  }
  EXPECT_EQ(util::base64_encode("foob"), "Zm9vYg==");
  for (const char* bad : {"Zm9vYg=", "Zm9v!g==", "Zg=a", "=Zm9", "Z==="})
    EXPECT_FALSE(util::base64_decode(bad).has_value()) << bad;
}

TEST(Text, Utf8AndTruncation) {
  EXPECT_TRUE(util::is_valid_utf8("caff\xC3\xA8"));
  EXPECT_FALSE(util::is_valid_utf8("\xC3"));
  EXPECT_FALSE(util::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(util::to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(util::truncate_chars("\xC3\xA8\xC3\xA8x", 2), "\xC3\xA8\xC3\xA8");
  EXPECT_EQ(util::trim_trailing("a.pdf.pdf.pdf", ".pdf"), "a");
  EXPECT_EQ(util::html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(Json, QuoteIsScriptSafeAndDumpNeverThrows) {
  EXPECT_EQ(util::json_quote("a\"b\\c\n\xE2\x80\xA8"), "\"a\\\"b\\\\c\\n\\u2028\"");
  Json j = {{"name", std::string("bad\xFF")}};
  EXPECT_EQ(util::dump_json(j), "{\"name\":\"bad\xEF\xBF\xBD\"}");
  EXPECT_FALSE(util::parse_json("{\"a\":").has_value());
  EXPECT_EQ(util::get_int(*util::parse_json("{\"n\": 1.5}"), "n"), std::nullopt);
}
