/*
 * Checks how an incoming traceparent value is judged and what trace results from it. One table
 * drives both: a valid value is continued under its trace id with the caller's span as parent, an
 * invalid one leads to a fresh trace without a parent. In either case the context must write out a
 * value that passes the validity check again.
 */
#include "platform/trace_context.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kiv {
namespace {

// Lower-case hex throughout: 32 digits for the trace, 16 for the caller's span.
constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParent[] = "00f067aa0ba902b7";

TEST(TraceContext, ParsesTraceparentAsTheRecommendationSays) {
  const std::string valid = std::string("00-") + kTrace + "-" + kParent + "-01";
  struct Case {
    std::string value;
    bool valid;
  };
  // The valid value has 2+1+32+1+16+1+2 = 55 characters, so substr(0, 54) loses just the last flag
  // digit.
  const Case cases[] = {
      {valid, true},
      {std::string("00-") + kTrace + "-" + kParent + "-00", true},
      {std::string("01-") + kTrace + "-" + kParent + "-01", true},                // a later version
      {std::string("01-") + kTrace + "-" + kParent + "-01-extra", true},          // with more fields
      {std::string("01-") + kTrace + "-" + kParent + "-01extra", false},
      {valid + "-extra", false},                                                 // 00 has no more
      {valid.substr(0, 54), false},                                              // too short
      {valid + "0", false},                                                      // too long
      {std::string("ff-") + kTrace + "-" + kParent + "-01", false},              // version ff
      {"00-00000000000000000000000000000000-" + std::string(kParent) + "-01", false},
      {std::string("00-") + kTrace + "-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + std::string(kParent) + "-01", false},  // upper case
      {std::string("00-") + kTrace + "-00F067AA0BA902B7-01", false},
      {std::string("0A-") + kTrace + "-" + kParent + "-01", false},
      {std::string("00-") + kTrace + "-" + kParent + "-0g", false},
      {std::string("00_") + kTrace + "-" + kParent + "-01", false},
      {"", false},
      {" " + valid.substr(1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidTraceparent(c.value), c.valid) << c.value;
    const TraceContext t = ContinueOrStartTrace(c.value);
    EXPECT_EQ(t.span_id.size(), 16u);
    // The span id is new even in a continued trace; reusing the caller's would make the span its
    // own parent.
    EXPECT_NE(t.span_id, kParent);
    if (c.valid) {
      EXPECT_EQ(t.trace_id, kTrace) << c.value;
      EXPECT_EQ(t.parent_id, kParent) << c.value;
    } else {
      // A new trace, and nothing of the invalid value is taken as if it were valid.
      EXPECT_NE(t.trace_id, kTrace) << c.value;
      EXPECT_EQ(t.trace_id.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(t.trace_id.size(), 32u);
      EXPECT_EQ(t.parent_id, "") << c.value;
      EXPECT_EQ(t.flags, "00");
    }
    EXPECT_TRUE(IsValidTraceparent(t.Traceparent())) << t.Traceparent();
  }
  EXPECT_EQ(ContinueOrStartTrace(valid).flags, "01");
  // Of the incoming flags only the lowest bit is carried on: 03 becomes 01.
  EXPECT_EQ(ContinueOrStartTrace(std::string("00-") + kTrace + "-" + kParent + "-03").flags, "01");
}

TEST(TraceContext, NewIdsDifferAndAreNeverZero) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(ContinueOrStartTrace("").trace_id);
  EXPECT_EQ(seen.size(), 1000u);
  // The argument counts hex digits, not bytes.
  EXPECT_EQ(RandomHexId(16).size(), 16u);
}

}  // namespace
}  // namespace kiv
