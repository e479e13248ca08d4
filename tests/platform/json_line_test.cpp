/*
 * Builds lines through JsonLine's chained calls and reads them back with nlohmann::json, so
 * escaping is judged by an independent parser instead of by comparing text. One test runs a table
 * of string values beside an awkward key; the other covers rounding, negative times, flags and the
 * empty object.
 */
#include "platform/json_line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kiv {
namespace {

// Every hostile value gives a line that parses, stays one line, and reads back as the
// value where the value was valid UTF-8.
TEST(JsonLine, AnyValueGivesOneValidLine) {
  struct Case {
    std::string value;
    // Each byte that is not part of valid UTF-8 comes back as its own U+FFFD (EF BF BD): the cut
    // E2 82 gives two, the surrogate ED A0 80 three.
    std::string expected;  // what the parsed line holds
  };
  const Case cases[] = {
      {"plain /soap/IKivData", "plain /soap/IKivData"},
      {"quote \" and backslash \\ and slash /", "quote \" and backslash \\ and slash /"},
      {"line\nbreak\rreturn\ttab", "line\nbreak\rreturn\ttab"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"\x01\x1f\x7f", "\x01\x1f\x7f"},
      {"\"}],\"status\":200,\"x\":{\"", "\"}],\"status\":200,\"x\":{\""},  // no injected fields
      {"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin-1 \xFC", "latin-1 \xEF\xBF\xBD"},                                 // lone byte
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},                         // truncated sequence
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"too high \xF4\x90\x80\x80", "too high \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string line = JsonLine().Add("v", c.value).Add("k\"\n", "x").Add("n", 42).Finish();
    // JSON allows a newline between tokens, so parsing alone would not prove that the output is
    // one line.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(line)) << line;
    EXPECT_EQ(parsed["v"].get<std::string>(), c.expected) << line;
    EXPECT_EQ(parsed["k\"\n"].get<std::string>(), "x");
    EXPECT_EQ(parsed["n"].get<int>(), 42);
    // Three Adds give three members; a value whose quote ended its string early could add more.
    EXPECT_EQ(parsed.size(), 3u) << line;
  }
}

TEST(JsonLine, NumbersAndFlags) {
  const auto parsed = nlohmann::json::parse(
      JsonLine().AddMilliseconds("ms", 1.23456).AddMilliseconds("neg", -1).Add("b", true).Finish());
  // 1.23456 is rounded to three decimals, and a negative time is written as 0.
  EXPECT_DOUBLE_EQ(parsed["ms"].get<double>(), 1.235);
  EXPECT_DOUBLE_EQ(parsed["neg"].get<double>(), 0);
  EXPECT_TRUE(parsed["b"].get<bool>());
  EXPECT_EQ(JsonLine().Finish(), "{}");
}

}  // namespace
}  // namespace kiv
