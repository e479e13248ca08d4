// MakeXMLStr and the fixed pieces of the record list text.
#include <gtest/gtest.h>

#include "service/kivdata_impl.h"

namespace kiv {
namespace {

TEST(MakeXMLStr, WrapsNodeAndValueUnchanged) {
  TKivData data;
  const struct {
    std::string node, value, expected;
  } cases[] = {
      {"", "x", "<>x</>"},
      {"Dept", "", "<Dept></Dept>"},
      {"Dept", "a<b & c", "<Dept>a<b & c</Dept>"},
      {"Dept", "line\r\nbreak", "<Dept>line\r\nbreak</Dept>"},
      {"my col", "'\"", "<my col>'\"</my col>"},
      {"Näme", "€", "<Näme>€</Näme>"},
  };
  for (const auto& c : cases) EXPECT_EQ(data.MakeXMLStr(c.node, c.value), c.expected);
}

TEST(RecordListText, FixedPieces) {
  EXPECT_EQ(TKivData::kListHeader.size(), 46u);
  EXPECT_EQ(TKivData::kListHeader.substr(37), "<KivList>");  // right after the declaration part
  EXPECT_EQ(TKivData::kListFooter, "</KivList>");
}

}  // namespace
}  // namespace kiv
