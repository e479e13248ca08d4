#include "xml/envelope_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::xml {
namespace {

const RedactionRules kNameRules{{"Name", "Password"}, true};

TEST(EnvelopeRedaction, HidesNamedElementsWhateverTheirShape) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<B><NS1:GetUserData><Name xsi:type=\"xsd:string\">Smith</Name></NS1:GetUserData></B>",
       "<B><NS1:GetUserData><Name xsi:type=\"xsd:string\">[redacted]</Name></NS1:GetUserData></B>"},
      {"<a:Name>Smith</a:Name><Other>kept</Other>", "<a:Name>[redacted]</a:Name><Other>kept</Other>"},
      {"<Name><b>Smith</b><Name>Jones</Name></Name>x", "<Name>[redacted]</Name>x"},       // nested, children
      {"<Name><![CDATA[Smith</Name>]]></Name>", "<Name>[redacted]</Name>"},                // CDATA holding the end
      {"<Name/><Name></Name>", "<Name/><Name>[redacted]</Name>"},
      {"<Name>Smith", "<Name>[redacted]"},                                                 // cut or broken
      {"<Name a='>'>Smith</Name>", "<Name a='>'>[redacted]</Name>"},                       // ">" in an attribute
      {"<Names>kept</Names><name>kept</name>", "<Names>kept</Names><name>kept</name>"},     // exact local name
      {"<x Password=\"secret\" q='1'/>", "<x Password=\"[redacted]\" q='1'/>"},
      {"<Name href=\"#1\"/><v id=\"1\" xsi:type=\"xsd:string\">Smith</v>",                  // multi-reference
       "<Name href=\"#1\"/><v id=\"1\" xsi:type=\"xsd:string\">[redacted]</v>"},
      {"<v id=\"2\">Smith</v><Name href=\"#2\"/>", "<v id=\"2\">[redacted]</v><Name href=\"#2\"/>"},
      {"<return>&lt;?XML Version=&quot;1.0&quot; Standalone=&quot;YES&quot;&gt;&lt;KivList&gt;&lt;Name&gt;Smith"
       "&lt;/Name&gt;&lt;/KivList&gt;</return>",
       "<return>[record list redacted]</return>"},
      {"<return><![CDATA[<KivList><Name>Smith</Name></KivList>]]></return>", "<return>[record list redacted]</return>"},
      {"<!-- note --><?pi x?><B>text</B>", "<!-- note --><?pi x?><B>text</B>"},
      {"not xml at all", "not xml at all"},
      {"<", "<"},
      {"<Name", "<Name"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactEnvelope(c.in, kNameRules), c.out) << c.in;
}

TEST(EnvelopeRedaction, RecordListsKeptWhenAsked) {
  const std::string answer = "<return>&lt;KivList&gt;&lt;V&gt;Smith&lt;/V&gt;&lt;/KivList&gt;</return>";
  EXPECT_EQ(RedactEnvelope(answer, RedactionRules{{}, false}), answer);
  EXPECT_EQ(RedactEnvelope(answer, RedactionRules{{}, true}), "<return>[record list redacted]</return>");
}

TEST(EnvelopeRedaction, BoundMarksTheCutAtACharacterBoundary) {
  EXPECT_EQ(BoundForLog("short", 5), "short");
  EXPECT_EQ(BoundForLog("abcdef", 4), "abcd...[cut: 4 of 6 bytes]");
  EXPECT_EQ(BoundForLog("ab\xE2\x82\xAC", 4), "ab...[cut: 2 of 5 bytes]");  // not inside the euro sign
}

}  // namespace
}  // namespace kiv::xml
