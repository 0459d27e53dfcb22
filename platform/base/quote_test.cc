#include "platform/base/quote.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vorlap {
namespace {

// One row per input, the three forms side by side, every expected text
// written out.
TEST(QuoteTest, EscapesEachFormItsWay) {
  struct Case {
    std::string name;
    // A std::string rather than a C string, so that an input can hold a NUL: the control-byte row
    // passes its length, 5, because a bare literal would end at its leading \x00 and leave the row
    // empty.
    std::string in;
    std::string ascii;  // AppendQuoted
    std::string utf8;   // AppendQuotedUtf8
    std::string json;   // AppendJSONString
  };
  const Case cases[] = {
      {"empty", "", R"("")", R"("")", R"("")"},
      {"plain", "db", R"("db")", R"("db")", R"("db")"},
      {"quote and backslash", "q\"b\\c", R"("q\"b\\c")", R"("q\"b\\c")", R"("q\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")", R"("\u0007\b\f\n\r\t\u000b")"},
      {"other controls and DEL", std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")",
       R"("\x00\x01\x1b\x1f\x7f")", "\"\\u0000\\u0001\\u001b\\u001f\x7f\""},
      {"HTML-sensitive", "<a>&", R"("<a>&")", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"printable ASCII untouched", " !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~", R"(" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~")",
       R"(" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~")", R"(" !#$%'()*+,-./09:;=?@AZ[]^_`az{|}~")"},
      {"printable non-ASCII", "é€😀", R"("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")", "\"é€😀\"", "\"é€😀\""},
      {"line and paragraph separators", "\u2028\u2029", R"("\xe2\x80\xa8\xe2\x80\xa9")", R"("\u2028\u2029")",
       R"("\u2028\u2029")"},
      {"no-break space and NEL", "\u00a0\u0085", R"("\xc2\xa0\xc2\x85")", R"("\u00a0\u0085")", "\"\u00a0\u0085\""},
      {"byte order mark", "\ufeff", R"("\xef\xbb\xbf")", R"("\ufeff")", "\"\ufeff\""},
      {"private use", "\ue000", R"("\xee\x80\x80")", R"("\ue000")", "\"\ue000\""},
      {"non-character", "\xef\xbf\xbe", R"("\xef\xbf\xbe")", R"("\ufffe")", "\"\xef\xbf\xbe\""},
      {"above U+FFFF, not printable", "\U000f0000\U0010ffff", R"("\xf3\xb0\x80\x80\xf4\x8f\xbf\xbf")",
       R"("\U000f0000\U0010ffff")", "\"\U000f0000\U0010ffff\""},
      {"lone byte", "\xff", R"("\xff")", R"("\xff")", R"("\ufffd")"},
      {"cut-short sequence: one escape per byte", "a\xe2\x82z", R"("a\xe2\x82z")", R"("a\xe2\x82z")",
       R"("a\ufffd\ufffdz")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"mixed", "k=\"v\"\n<é>\xff", R"("k=\"v\"\n<\xc3\xa9>\xff")", "\"k=\\\"v\\\"\\n<é>\\xff\"",
       "\"k=\\\"v\\\"\\n\\u003cé\\u003e\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from text makes a function that overwrites its output fail too.
    std::string ascii = "pre:", utf8 = "pre:", json = "pre:";
    AppendQuoted(ascii, c.in);
    AppendQuotedUtf8(utf8, c.in);
    AppendJSONString(json, c.in);
    EXPECT_EQ(ascii, "pre:" + c.ascii) << "appends";
    EXPECT_EQ(utf8, "pre:" + c.utf8);
    EXPECT_EQ(json, "pre:" + c.json);
    // An independent JSON reader takes every JSON string.
    const auto parsed = nlohmann::json::parse(c.json, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a parse failure gives a discarded value, which is not a string. The
    // text parsed is the expected one; the comparison above ties it to the real output.
    ASSERT_TRUE(parsed.is_string()) << c.json;
  }
}

TEST(QuoteTest, JSONStringReadsBackAsTheValidInput) {
  const std::string inputs[] = {"q\"b\\c", "\a\b\f\n\r\t\v", "<a>&", "é€😀\u2028\u2029", std::string("\x00\x7f", 2)};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), in);
  }
}

}  // namespace
}  // namespace vorlap
