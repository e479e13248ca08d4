/*
 * Checks the text helpers on short literals: UTF-8 to UTF-16 and back, the ANSI code page,
 * trimming, escaping and number parsing, including what each does with input it cannot represent.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace kiv::text {
namespace {

TEST(Text, Utf16RoundTripIncludingAstralCharacters) {
  // One character each of 1, 2, 3 and 4 UTF-8 bytes; the last needs a surrogate pair in UTF-16.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(Utf8ToUtf16(s), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
}

TEST(Text, MalformedInputBecomesReplacementCharacters) {
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
  // Each of the three bytes yields its own U+FFFD.
  EXPECT_EQ(Utf8ToUtf16("\xE0\x80\x80"), u"\uFFFD\uFFFD\uFFFD");  // overlong
  EXPECT_FALSE(IsValidUtf8("\xFF"));
  EXPECT_TRUE(IsValidUtf8("\xEF\xBF\xBD ok"));
}

TEST(Text, AnsiCodePage) {
  EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC\xC3\xA9\xE4\xB8\xAD"), "\x80\xE9?");
  EXPECT_EQ(AnsiToUtf8("\x80\xE9"), "\xE2\x82\xAC\xC3\xA9");
  // One question mark per character, not per byte: the four-byte emoji gives one.
  EXPECT_EQ(Utf8ToAscii("k\xC3\xA9y\xF0\x9F\x98\x80"), "k?y?");
}

TEST(Text, CountsCharactersNotBytes) {
  EXPECT_EQ(Utf8Length("a\xC3\xA9z"), 3u);
  EXPECT_EQ(Utf8Prefix("a\xC3\xA9z", 2), "a\xC3\xA9");
}

// Each caller names the whitespace it means; only the ends are trimmed.
TEST(Text, TrimsTheNamedWhitespaceAtBothEnds) {
  EXPECT_EQ(Trim(" \t\ra b\r \t"), "a b");
  // The final \r is not among kBlanks, so it also shields the space before it.
  EXPECT_EQ(Trim("\ta b \r", kBlanks), "a b \r");
  EXPECT_EQ(Trim("\n 42\r\n", kXmlSpace), "42");
  EXPECT_EQ(Trim(" \t\r"), "");
  EXPECT_EQ(Trim(""), "");
}

TEST(Text, EscapesAndDecoding) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
  EXPECT_EQ(UrlDecode("a+b%41%zz%4"), "a bA%zz%4");
  EXPECT_EQ(ParseInteger("42", -1), 42);
  EXPECT_EQ(ParseInteger("", -1), -1);
  EXPECT_EQ(ParseInteger("4x", -1), -1);
}

}  // namespace
}  // namespace kiv::text
