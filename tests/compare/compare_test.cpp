/*
 * Checks how two HTTP answers are compared, from the verdict down to the path and the two values
 * of a single difference. Small builders make an expected and an actual answer, CompareResponses
 * takes both with its options and, in some tests, a predicate that marks paths as noise, and the
 * tests then look at the verdict and the list of differences. XML bodies are judged by meaning and
 * not by bytes, and a record list carried as escaped text is compared by row and column. A
 * comparison that cannot be completed must yield an error and never pass as noise.
 */
#include "compare/compare.h"

#include <gtest/gtest.h>

#include "compare/http_message.h"

namespace kiv::compare {
namespace {

// The defaults make a successful XML answer, so a test spells out just the part it varies.
HttpMessage Answer(std::string body, std::string content_type = "text/xml; charset=utf-8", int status = 200) {
  return HttpMessage{.status = status, .headers = {{"Content-Type", std::move(content_type)}}, .body = std::move(body)};
}

// The returned string is itself markup, escaped so that it stays one text value in the envelope.
const std::string kEnvelope =
    R"(<?xml version="1.0" encoding="utf-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" )"
    R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
    R"(xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/"><SOAP-ENV:Body )"
    R"(SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><NS1:MakeXMLStrResponse xmlns:NS1="urn:KivDataIntf-IKivData">)"
    R"(<return xsi:type="xsd:string">&lt;Dept&gt;Sales&lt;/Dept&gt;</return></NS1:MakeXMLStrResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>)";

// Each row is spread over two KivData elements, one holding the ID and the next the Email, so four
// of them make two rows. The mail goes in unescaped, and with its upper-case "<?XML" start the
// list is not well-formed XML.
std::string RecordList(const std::string& second_mail) {
  return "<?XML Version=\"1.0\" Standalone=\"YES\"><KivList>"
         "<KivData><ID>1</ID></KivData><KivData><Email>a@example.com</Email></KivData>"
         "<KivData><ID>2</ID></KivData><KivData><Email>" + second_mail + "</Email></KivData></KivList>";
}

// Wraps a record list as the string result of a SOAP answer, under other prefixes than kEnvelope
// uses.
std::string GetAllData(const std::string& list) {
  std::string escaped;
  // Each source character is looked at once, so the ampersand of an added "&lt;" is not escaped
  // again.
  for (char c : list) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return R"(<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
         R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema"><e:Body><r:GetAllDataResponse xmlns:r="urn:KivDataIntf-IKivData">)"
         R"(<return xsi:type="xsd:string">)" + escaped + "</return></r:GetAllDataResponse></e:Body></e:Envelope>";
}

// Prefixes count by the namespace they stand for, also inside values: "xsd:string" equals
// "xs:string", and the fault code "s:Client" equals " t:Client", whose leading space is dropped.
// For xsi:type the 1999 and 2001 schema namespaces are taken as the same. Whitespace between
// elements is layout, while in an ordinary value it counts, so "x" and " x" differ.
TEST(CompareTest, ClassesOfAnswers) {
  // A reference is compared through its target: an item with href "#id1" equals one holding the
  // content of the multiRef with that id, and the multiRef element itself is then no extra node.
  // Where the targets are missing, "#1" and "#2" remain different.
  struct Case {
    const char* name;
    std::string expected, actual;
    Verdict verdict;
  } cases[] = {
      {"same bytes", kEnvelope, kEnvelope, Verdict::kIdentical},
      {"other prefixes, attribute order and whitespace between elements",
       kEnvelope,
       R"(<?xml version="1.0"?>
<env:Envelope xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:i="http://www.w3.org/2001/XMLSchema-instance"
    xmlns:env="http://schemas.xmlsoap.org/soap/envelope/">
  <env:Body env:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
    <m:MakeXMLStrResponse xmlns:m="urn:KivDataIntf-IKivData">
      <return i:type="xs:string">&lt;Dept>Sales&lt;/Dept></return>
    </m:MakeXMLStrResponse>
  </env:Body>
</env:Envelope>)",
       Verdict::kEquivalent},
      {"xsi:type in the 1999 schema namespace",
       R"(<a xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><v xsi:type="xsd:int">1</v></a>)",
       R"(<a xmlns:xsi="http://www.w3.org/1999/XMLSchema-instance" xmlns:xsd="http://www.w3.org/1999/XMLSchema"><v xsi:type="xsd:int">1</v></a>)",
       Verdict::kEquivalent},
      {"xsi:type naming another type",
       R"(<a xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><v xsi:type="xsd:int">1</v></a>)",
       R"(<a xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><v xsi:type="xsd:long">1</v></a>)",
       Verdict::kDifferent},
      {"a multiRef reference against the value inline",
       R"(<E><B><R><item href="#id1"/><item>b</item></R><multiRef id="id1" root="0"><x>a</x></multiRef></B></E>)",
       R"(<E><B><R><item><x>a</x></item><item>b</item></R></B></E>)",
       Verdict::kEquivalent},
      {"a multiRef holding another value",
       R"(<E><B><R><item href="#id1"/></R><multiRef id="id1"><x>a</x></multiRef></B></E>)",
       R"(<E><B><R><item><x>z</x></item></R></B></E>)", Verdict::kDifferent},
      {"whitespace inside a value", "<a><b>x</b></a>", "<a><b> x</b></a>", Verdict::kDifferent},
      {"another namespace", R"(<a xmlns="urn:one"/>)", R"(<a xmlns="urn:two"/>)", Verdict::kDifferent},
      {"an extra element", "<a><b/></a>", "<a><b/><c/></a>", Verdict::kDifferent},
      {"not XML", "plain text", "plain test", Verdict::kDifferent},
      {"mixed content", "<a>abc<x/>def</a>", "<a>XYZ<x/>QQQ</a>", Verdict::kDifferent},
      {"layout beside elements", "<a><x/><y/></a>", "<a>\n  <x/>\n  <y/>\n</a>", Verdict::kEquivalent},
      {"references to different missing targets", R"(<E><B><R><item href="#1"/></R></B></E>)",
       R"(<E><B><R><item href="#2"/></R></B></E>)", Verdict::kDifferent},
      {"a fault code under another prefix of the same namespace",
       R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault><faultcode>s:Client</faultcode></s:Fault></s:Body></s:Envelope>)",
       R"(<t:Envelope xmlns:t="http://schemas.xmlsoap.org/soap/envelope/"><t:Body><t:Fault><faultcode> t:Client</faultcode></t:Fault></t:Body></t:Envelope>)",
       Verdict::kEquivalent},
      {"a fault code naming another code",
       R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault><faultcode>s:Client</faultcode></s:Fault></s:Body></s:Envelope>)",
       R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault><faultcode>s:Server</faultcode></s:Fault></s:Body></s:Envelope>)",
       Verdict::kDifferent},
  };
  for (const auto& c : cases) {
    const Comparison r = CompareResponses(Answer(c.expected), Answer(c.actual), {});
    // The first difference is added to the failure text only if there is one, since a matching
    // pair may have an empty list.
    EXPECT_EQ(r.verdict, c.verdict) << c.name << (r.differences.empty() ? "" : ": " + r.differences[0].what +
                                                                                   " at " + r.differences[0].path);
  }
}

// Following references must end although n1 leads to n2, n2 to n3 and n3 back to n1.
TEST(CompareTest, MultiRefGraphsWithCyclesEnd) {
  // A three-node doubly linked list, and an element that refers to itself.
  const std::string list =
      R"(<E><B><R><first href="#n1"/></R>)"
      R"(<multiRef id="n1"><v>1</v><prev href="#n3"/><next href="#n2"/></multiRef>)"
      R"(<multiRef id="n2"><v>2</v><prev href="#n1"/><next href="#n3"/></multiRef>)"
      R"(<multiRef id="n3"><v>{}</v><prev href="#n2"/><next href="#n1"/></multiRef></B></E>)";
  // The offset is found in the original and used on a fresh copy, which has the same text, so the
  // template stays intact for the next call.
  auto with = [&](const std::string& third) { return Answer(std::string(list).replace(list.find("{}"), 2, third)); };
  // The lists differ in one trailing space in the third node, which can be seen only by following
  // references from the first.
  EXPECT_EQ(CompareResponses(with("3"), with("3 "), {}).verdict, Verdict::kDifferent);
  EXPECT_EQ(CompareResponses(with("3"), with("3"), {}).verdict, Verdict::kIdentical);
  const std::string self = R"(<E><B><R><x href="#s"/></R><multiRef id="s"><me href="#s"/><v>1</v></multiRef></B></E>)";
  const auto r = CompareResponses(Answer(self), Answer(std::string(self).replace(self.find("<v>1"), 4, "<v>2")), {});
  EXPECT_EQ(r.verdict, Verdict::kDifferent);
  // The target is reached from x and again from its own me element, yet the change from 1 to 2 is
  // reported once.
  EXPECT_EQ(r.differences.size(), 1u);
}

TEST(CompareTest, AComparisonBeyondItsTimeLimitIsAnError) {
  std::string wide = "<a>";
  for (int i = 0; i < 5000; ++i) wide += "<b>" + std::to_string(i) + "</b>";
  wide += "</a>";
  CompareOptions options;
  options.time_limit = std::chrono::milliseconds(0);
  // The space after the root makes the bodies unequal byte for byte without changing the tree, so
  // equal bytes cannot settle the verdict before the limit of zero milliseconds is met.
  const auto r = CompareResponses(Answer(wide), Answer(wide + " "), options);
  EXPECT_EQ(r.verdict, Verdict::kError);
  // A result of 0 from rfind with start position 0 means that the text begins with this message.
  EXPECT_EQ(r.not_compared.rfind("not compared: the comparison took longer than its limit", 0), 0u) << r.not_compared;
}

TEST(CompareTest, NoiseNeverCoversMoreThanTheNodesThatDiffered) {
  // The empty b elements only add size; stamp and balance are the values that can differ.
  auto answer = [](int elements, const std::string& stamp, const std::string& balance) {
    std::string out = "<a>";
    for (int i = 0; i < elements; ++i) out += "<b/>";
    return Answer(out + "<stamp>" + stamp + "</stamp><balance>" + balance + "</balance></a>");
  };
  // The predicate gets the path of a differing node and answers whether that difference is noise.
  const auto stamp_is_noise = [](const std::string& path) { return path == "/a/stamp"; };
  // Beyond the service's element limit, but read: the stamp is noise, the balance is not.
  const auto big = CompareResponses(answer(25'000, "1", "100.00"), answer(25'000, "2", "999999.00"), {}, stamp_is_noise);
  EXPECT_EQ(big.verdict, Verdict::kDifferent);
  // An assertion that stops the test, because the next lines index the list.
  ASSERT_EQ(big.differences.size(), 2u);
  EXPECT_TRUE(big.differences[0].noise);
  EXPECT_EQ(big.differences[1].path, "/a/balance");
  // Beyond what this tool reads: not compared, whatever is noise.
  const auto everything_noise = [](const std::string&) { return true; };
  // The b elements alone use up the node limit, so the root, stamp and balance go beyond it.
  const int beyond = static_cast<int>(kDocumentLimits.nodes);
  // Only the stamps differ, and the predicate accepts every path, so a result of noise here would
  // hide that nothing was compared.
  const auto huge = CompareResponses(answer(beyond, "1", "1"), answer(beyond, "2", "1"), {}, everything_noise);
  EXPECT_EQ(huge.verdict, Verdict::kError);
  EXPECT_NE(huge.not_compared.find("not compared: an answer is too large"), std::string::npos) << huge.not_compared;
  // A body that is not XML differs as a whole: no noise covers it.
  EXPECT_EQ(CompareResponses(Answer("at 10:00, 100.00"), Answer("at 10:01, 999999.00"), {}, everything_noise).verdict,
            Verdict::kDifferent);
}

TEST(CompareTest, NamesTheFirstDifferingNodeWithBothValues) {
  // The b elements and the x attributes agree, so the text of c is the one difference, reported
  // under the path of its element.
  const auto r = CompareResponses(Answer("<a><b>1</b><c x='1'>2</c></a>"), Answer("<a><b>1</b><c x='1'>3</c></a>"), {});
  ASSERT_EQ(r.differences.size(), 1u);
  EXPECT_EQ(r.differences[0].path, "/a/c");
  EXPECT_EQ(r.differences[0].expected, "2");
  EXPECT_EQ(r.differences[0].actual, "3");
}

TEST(CompareTest, RecordListsAreComparedByRowAndColumn) {
  // The path runs on from the return element into the list inside its text, with rows counted from
  // 1: the second mail is at "KivList/row[2]/Email".
  const auto changed = CompareResponses(Answer(GetAllData(RecordList("b@example.com"))),
                                        Answer(GetAllData(RecordList("c@example.com"))), {});
  ASSERT_EQ(changed.verdict, Verdict::kDifferent);
  ASSERT_EQ(changed.differences.size(), 1u);
  EXPECT_EQ(changed.differences[0].what, "row 2, column Email");
  EXPECT_EQ(changed.differences[0].path, "/Envelope/Body/GetAllDataResponse/return/KivList/row[2]/Email");
  EXPECT_EQ(changed.differences[0].expected, "b@example.com");
  EXPECT_EQ(changed.differences[0].actual, "c@example.com");

  // The closing "</KivList>" has 10 characters, so the third row goes in just before it.
  const std::string longer = RecordList("b@example.com").insert(RecordList("b@example.com").size() - 10,
                                                                "<KivData><ID>3</ID></KivData><KivData><Email></Email></KivData>");
  const auto extra = CompareResponses(Answer(GetAllData(RecordList("b@example.com"))), Answer(GetAllData(longer)), {});
  ASSERT_EQ(extra.differences.size(), 1u);
  EXPECT_EQ(extra.differences[0].what, "row 3 extra");
  // An extra row is shown as a whole, and its empty column is kept as "Email=".
  EXPECT_EQ(extra.differences[0].actual, "ID=3, Email=");

  std::vector<RecordRow> rows;
  EXPECT_TRUE(ParseRecordList(RecordList("R&D <x>"), rows));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1].value, "R&D <x>");  // values are not escaped in the list
  // With neither the "<?XML" start nor a row, the text is not accepted as a record list.
  EXPECT_FALSE(ParseRecordList("<KivList></KivList>", rows));
}

TEST(CompareTest, StatusContentTypeAndHeaders) {
  // Both answers get the same body, so the added header alone decides the verdict.
  auto with = [](std::string name, std::string value) {
    HttpMessage m = Answer("<a/>");
    m.headers.emplace_back(std::move(name), std::move(value));
    return m;
  };
  // A status has no place in the body, so its difference carries a name in parentheses instead of
  // a node path.
  EXPECT_EQ(CompareResponses(Answer("<a/>", "text/xml", 500), Answer("<a/>", "text/xml", 200), {}).differences[0].path,
            "(status)");
  EXPECT_EQ(CompareResponses(Answer("<a/>", "text/xml"), Answer("<a/>", "text/html"), {}).verdict, Verdict::kDifferent);
  // Spacing and letter case in the content type do not make a difference, but the verdict drops
  // from identical to equivalent.
  EXPECT_EQ(CompareResponses(Answer("<a/>", "text/xml; charset=utf-8"), Answer("<a/>", "text/xml;charset=UTF-8"), {}).verdict,
            Verdict::kEquivalent);
  // Date is left out without any option asking for it, and the verdict even stays identical.
  EXPECT_EQ(CompareResponses(with("Date", "Mon"), with("Date", "Tue"), {}).verdict, Verdict::kIdentical);
  EXPECT_EQ(CompareResponses(with("X-Trace", "1"), with("X-Trace", "2"), {}).verdict, Verdict::kDifferent);
  CompareOptions ignoring;
  // The lower-case spelling must cover "X-Trace", as header names are matched without regard to
  // case.
  ignoring.ignored_headers = {"x-trace"};
  EXPECT_EQ(CompareResponses(with("X-Trace", "1"), with("X-Trace", "2"), ignoring).verdict, Verdict::kIdentical);
}

TEST(CompareTest, NoisePathsMarkDifferencesApart) {
  CompareOptions options;
  // Without an index the step row covers each row, here "row[2]".
  options.noise.Add("//row/Email");
  // The prefix in the pattern does not matter: it matches "/Envelope/Body/R/@stamp" in answers
  // that use no prefix at all.
  options.noise.Add("/soap:Envelope/*/*/@stamp");
  const auto list = CompareResponses(Answer(GetAllData(RecordList("b@example.com"))),
                                     Answer(GetAllData(RecordList("c@example.com"))), options);
  // Noise is still listed, with its flag set; the verdict is noise when nothing else differs.
  EXPECT_EQ(list.verdict, Verdict::kNoise);
  ASSERT_EQ(list.differences.size(), 1u);
  EXPECT_TRUE(list.differences[0].noise);
  EXPECT_EQ(CompareResponses(Answer("<Envelope><Body><R stamp='1'/></Body></Envelope>"),
                             Answer("<Envelope><Body><R stamp='2'/></Body></Envelope>"), options).verdict,
            Verdict::kNoise);
  // The stamp is covered but the attribute n is not, and one uncovered difference is enough for a
  // different verdict.
  EXPECT_EQ(CompareResponses(Answer("<Envelope><Body><R stamp='1' n='1'/></Body></Envelope>"),
                             Answer("<Envelope><Body><R stamp='2' n='2'/></Body></Envelope>"), options).verdict,
            Verdict::kDifferent);

  // A "*" stands for exactly one element step, so it covers R but not R/S, and it does not match
  // an attribute. A "//" spans any number of steps. A name without an index matches "Timestamp[2]"
  // as well, while "Timestamp[1]" does not.
  struct Match {
    const char* pattern;
    const char* path;
    bool matches;
  } matches[] = {
      {"//Timestamp", "/Envelope/Body/R/Timestamp", true},
      {"//Timestamp", "/Envelope/Body/R/Timestamp[2]", true},
      {"//Timestamp[1]", "/Envelope/Body/R/Timestamp[2]", false},
      {"/Envelope/Body/*/return", "/Envelope/Body/R/return", true},
      {"/Envelope/Body/*/return", "/Envelope/Body/R/S/return", false},
      {"/Envelope//return", "/Envelope/Body/R/S/return", true},
      {"//@id", "/Envelope/Body/R/@id", true},
      {"//*", "/Envelope/Body/R/@id", false},
  };
  for (const auto& m : matches) {
    // A new set for each case keeps an earlier pattern from matching a later path.
    NoisePaths p;
    p.Add(m.pattern);
    EXPECT_EQ(p.Matches(m.path), m.matches) << m.pattern << " on " << m.path;
  }
}

}  // namespace
}  // namespace kiv::compare
