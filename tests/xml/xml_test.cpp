#include "xml/xml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kiv::xml {
namespace {

TEST(Xml, ParsesNamespacesAttributesAndInnerMarkup) {
  Document doc = Parse(
      "<?xml version=\"1.0\"?>\n<r:root xmlns:r=\"urn:r\" xmlns:o=\"urn:o\" o:flag=\"1\" id=\"top\">"
      "<a>x &amp; y</a><b><c>1</c>t<!--n--></b><d id=\"k\">ref</d></r:root>");
  Element root = doc.Root();
  EXPECT_EQ(root.LocalName(), "root");
  EXPECT_EQ(root.NamespaceUri(), "urn:r");
  EXPECT_EQ(root.Attribute("flag", "urn:o"), std::make_pair(true, std::string("1")));
  EXPECT_FALSE(root.Attribute("flag", "").first);
  EXPECT_EQ(root.AttributeByLocalName("flag").second, "1");
  auto children = root.ChildElements();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].Text(), "x & y");
  EXPECT_FALSE(children[0].HasChildElements());
  EXPECT_EQ(children[1].InnerXml(), "<c>1</c>t<!--n-->");
  EXPECT_EQ(doc.FindById("k").Text(), "ref");
  EXPECT_FALSE(doc.FindById("none"));
}

TEST(Xml, EncodingFollowsDeclarationOrByteOrderMark) {
  Document latin = Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
  EXPECT_EQ(latin.Root().Text(), "\xC3\xA9");
  std::string utf16("\xFF\xFE<\0a\0/\0>\0", 10);
  EXPECT_EQ(Parse(utf16).Root().LocalName(), "a");
}

TEST(Xml, TextIsReadWholeFromOneOrSeveralPieces) {
  // 24 MB: larger than the window the parser looks at at once, each value below its
  // limit for one text (10,000,000 bytes).
  const std::string big(8'000'000, 'v');
  Document doc = Parse("<r><a>" + big + "</a><b>" + big + "</b><c>x<![CDATA[<&>]]>y<!--n-->z</c><d>" +
                       big + "</d></r>");
  const auto values = doc.Root().ChildElements();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].Text(), big);
  EXPECT_EQ(values[1].Text(), big);
  EXPECT_EQ(values[2].Text(), "x<&>yz");
  EXPECT_EQ(values[3].Text(), big);
}

TEST(Xml, ErrorsNameLineAndItsStart) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "Document is empty\r\nLine: 1\r\n"},
      {"<a>\r\n<b></a>", "Opening and ending tag mismatch: b line 2 and a\r\nLine: 2\r\n<b></a>"},
      {"<p:a/>", "Namespace prefix p on a is not defined\r\nLine: 1\r\n<p:a/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      Parse(c.input);
      ADD_FAILURE() << "parsed";
    } catch (const EXmlParseError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Xml, ErrorLineIsQuotedInTheDocumentsOwnEncoding) {
  auto utf16le = [](std::u16string_view s) {
    std::string out("\xFF\xFE", 2);
    for (char16_t c : s) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  };
  struct Case {
    std::string input;
    std::string line;  // what follows "Line: 2\r\n"
  };
  const Case cases[] = {
      {utf16le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<a>\u00e9\u00e9\u00e9</b>"),
       "<a>\xC3\xA9\xC3\xA9\xC3\xA9</b>"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>\xE9t\xE9</b>",
       "<a>\xC3\xA9t\xC3\xA9</b>"},
      {"<?xml version='1.0' encoding='windows-1252'?>\n<a>\x80" + std::string(50, 'x') + "</b>",
       "<a>\xE2\x82\xAC" + std::string(36, 'x')},  // 40 characters, not 40 bytes
  };
  for (const Case& c : cases) {
    try {
      Parse(c.input);
      ADD_FAILURE() << "parsed";
    } catch (const EXmlParseError& e) {
      const std::string& m = e.message();
      const auto at = m.find("\r\nLine: 2\r\n");
      ASSERT_NE(at, std::string::npos) << m;
      EXPECT_EQ(m.substr(at + 11), c.line);
    }
  }
}

TEST(Xml, EscapingNeverWritesWhatXmlCannotCarry) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
    bool safe = false;
  } cases[] = {
      {std::string("a\0b", 3), "a" + fffd + "b"},
      {"\x01\x08\x0B\x0C\x0E\x1F", fffd + fffd + fffd + fffd + fffd + fffd},
      {"\t\n\r<&>\x7F", "\t\n&#13;&lt;&amp;&gt;\x7F", true},
      {"\xEF\xBF\xBE|\xEF\xBF\xBF|\xEF\xBF\xBD", fffd + "|" + fffd + "|" + fffd},  // U+FFFE, U+FFFF
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a lone surrogate
      {"\xC3", fffd},                        // cut short
      {"\xC0\xAF", fffd + fffd},             // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeText(c.in), c.out);
    EXPECT_EQ(EscapedTextSize(c.in), c.out.size());
    EXPECT_EQ(IsXmlSafe(c.in), c.safe);
    std::string replaced = c.in;
    ReplaceNonXmlChars(replaced);
    EXPECT_TRUE(IsXmlSafe(replaced));
  }
  EXPECT_EQ(EscapeAttribute(std::string("\x01\"", 2)), fffd + "&quot;");
  const std::string euro = "a\xE2\x82\xAC";
  EXPECT_EQ(Utf8Boundary(euro, 2), 1u);
  EXPECT_EQ(Utf8Boundary(euro, 3), 1u);
  EXPECT_EQ(Utf8Boundary(euro, 1), 1u);
  EXPECT_EQ(Utf8Boundary(euro, 9), 4u);
}

// Each shape at its limit parses, with or without an XML declaration; one more is refused
// before the parser sees it, also when the document is UTF-16. Markup inside comments, CDATA and attribute values does not
// count, but comments and CDATA sections are nodes themselves.
TEST(Xml, ShapesBeyondTheLimitsAreRefused) {
  auto repeat = [](std::size_t n, const std::string& unit) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  auto attributes = [](std::size_t n, const char* prefix, const char* value = "'>'") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += std::string(" ") + prefix + std::to_string(i) + "=" + value;
    return out;
  };
  const struct {
    std::string at_limit, beyond, message;
  } cases[] = {
      {"<a" + attributes(kMaxAttributesPerElement, "a") + "/>",  // 64
       "<a" + attributes(kMaxAttributesPerElement + 1, "a") + "/>", "attributes on one element"},
      {"<a" + attributes(64, "xmlns:a", "'u'") + "><b" + attributes(64, "xmlns:b", "'u'") +
           "><c" + attributes(64, "xmlns:c", "'u'") + "><d" + attributes(64, "xmlns:d", "'u'") +
           "/></c></b></a>",
       "<a" + attributes(64, "xmlns:a", "'u'") + "><b" + attributes(64, "xmlns:b", "'u'") +
           "><c" + attributes(64, "xmlns:c", "'u'") + "><d" + attributes(63, "xmlns:d", "'u'") +
           "><e xmlns='u' xmlns:z='u'/></d></c></b></a>",
       "namespace declarations in scope"},
      // Declarations of siblings are not in scope together.
      {"<a>" + repeat(kMaxNamespacesInScope + 1, "<b xmlns:n='u'/>") + "</a>", "",
       ""},
      {"<a>" + repeat(kMaxNodes - 3, "<b/>") + "<!--<c/>--><![CDATA[<c/>]]></a>",
       "<a>" + repeat(kMaxNodes - 1, "<b/>") + "<!---->" + "</a>", "elements, comments"},
      {"<a>" + repeat(kMaxNodes - 1, "<b/>") + "</a>", "<a>" + repeat(kMaxNodes, "<b/>") + "</a>",
       "elements, comments"},
      {"<a>" + repeat(kMaxAttributes / 50, "<b" + attributes(50, "a") + "/>") + "</a>",
       "<a>" + repeat(kMaxAttributes / 50, "<b" + attributes(50, "a") + "/>") + "<b c=''/></a>",
       "more than 20000 attributes"},
      {repeat(kMaxDepth, "<a>") + repeat(kMaxDepth, "</a>"),
       repeat(kMaxDepth + 1, "<a>") + repeat(kMaxDepth + 1, "</a>"), "nested more than"},
  };
  auto utf16 = [](const std::string& ascii) {
    std::string out("\xFF\xFE", 2);
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  // The XML declaration is no node, whichever way the document is read: without a carriage
  // return it takes the plain reading, with one the parser's.
  const std::string declaration = "<?xml version='1.0'?>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + ": " + c.at_limit.substr(0, 60));
    for (const std::string& input : {c.at_limit, declaration + c.at_limit,
                                     declaration + "\r\n" + c.at_limit,
                                     utf16(declaration + c.at_limit)})
      EXPECT_NO_THROW(Parse(input)) << input.substr(0, 40);
    if (c.beyond.empty()) continue;
    for (const std::string& input : {c.beyond, utf16(c.beyond)}) {
      try {
        Parse(input);
        ADD_FAILURE() << "parsed";
      } catch (const EXmlLimitError& e) {  // still an EXmlParseError to anyone who shows it
        EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
        EXPECT_EQ(e.type_name(), "EXmlParseError");
      }
    }
  }
}

// A program reading its own documents may allow more nodes and attributes; the plain reading
// and the parser's both keep to the limits given.
TEST(Xml, SizeLimitsCanBeRaised) {
  std::string many = "<a>";
  for (std::size_t i = 0; i < kMaxNodes; ++i) many += "<b c=''/>";
  const SizeLimits more{.nodes = kMaxNodes + 1, .attributes = kMaxAttributes};
  for (const std::string& input : {many + "</a>", many + "<!-- -->\r\n</a>"}) {
    EXPECT_THROW(Parse(input), EXmlLimitError);
    EXPECT_THROW(Parse(input, SizeLimits{.nodes = kMaxNodes + 2, .attributes = kMaxAttributes - 1}), EXmlLimitError);
    EXPECT_NO_THROW(Parse(input, SizeLimits{.nodes = kMaxNodes + 2, .attributes = kMaxAttributes}));
  }
  EXPECT_EQ(Parse(many + "</a>", more).Root().ChildElements().size(), kMaxNodes);
}

TEST(Xml, TextRunsAreTheTextAroundChildElements) {
  const Document doc = Parse("<a>x<![CDATA[y]]><b>in</b><!-- c --><c/>z</a>");
  EXPECT_EQ(doc.Root().TextRuns(), (std::vector<std::string>{"xy", "", "z"}));
  EXPECT_EQ(Parse("<a/>").Root().TextRuns(), (std::vector<std::string>{""}));
}

// Ids are indexed once; the first element of an id wins, as in document order.
TEST(Xml, FindByIdTakesTheFirstElementOfAnId) {
  Document doc = Parse("<r><a id='x'>1</a><b><c id='x'>2</c><d id='y'>3</d></b><e id='z'/></r>");
  EXPECT_EQ(doc.FindById("x").Text(), "1");
  EXPECT_EQ(doc.FindById("y").Text(), "3");
  EXPECT_EQ(doc.FindById("z").LocalName(), "e");
  EXPECT_FALSE(doc.FindById(""));
}

TEST(Xml, RefusesDocumentTypeDeclarations) {
  const char* inputs[] = {
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_THROW(Parse(input), EXmlParseError);
  }
}

// Parsers are kept from one document to the next: nothing of one document may reach the
// next, and the names a kept parser holds stay within bounds.
TEST(Xml, KeptParsersCarryNothingOverAndKeepLittle) {
  const std::string good = "<s:a xmlns:s=\"urn:s\"><b>1</b></s:a>";
  auto outcome = [](const std::string& input) {
    try {
      return "ok " + Parse(input).Root().InnerXml();
    } catch (const EXmlParseError& e) {
      return "error " + e.message();
    }
  };
  const std::string inputs[] = {
      good,
      "<a>\r\n<b></a>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      std::string("\xFF\xFE<\0a\0>\0<\0/\0", 12),  // UTF-16, cut short
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>",
      "<p:a/>",
  };
  for (const std::string& input : inputs) {
    outcome(good);
    const std::string after_good = outcome(input);
    for (const std::string& before : inputs) {
      SCOPED_TRACE(before + " then " + input);
      outcome(before);
      EXPECT_EQ(outcome(input), after_good);
    }
  }
  EXPECT_EQ(outcome(inputs[1]),
            "error Opening and ending tag mismatch: b line 2 and a\r\nLine: 2\r\n<b></a>");

  // Ever longer names, then ever more names: past 1 MB or 10,000 names a parser is
  // dropped, so no kept one holds more.
  for (int d = 0; d < 40; ++d) {
    Parse("<n" + std::to_string(d) + std::string(100'000, 'x') + "/>");
    EXPECT_LE(ParserKeeps().name_bytes, 1u << 20);
  }
  for (int d = 0; d < 40; ++d) {
    std::string doc = "<r>";
    for (int k = 0; k < 1000; ++k) doc += "<n" + std::to_string(d * 1000 + k) + "/>";
    Parse(doc + "</r>");
    EXPECT_LE(ParserKeeps().names, 10'000u);
  }

  // A large document's room for nodes and text is not kept.
  Parse("<r>" + std::string(1'000'000, 'v') + "</r>");
  EXPECT_LE(ParserKeeps().tree_bytes, 4u * (64u << 10));
}

// What libxml2's own tree makes of a document, read with the same options and the same
// handling of errors and document type declarations as Parse: the reference that our tree
// must match in every outcome, text, namespace scope, id and serialised markup. Both sides
// describe each element in document order; our side looks up the attributes that the
// library lists (an attribute it alone had would show in its parent's markup).
struct LibraryRead {
  bool failed = false;
  bool doctype = false;
  std::string message;
  int line = 0;
};

using AttributeKeys = std::vector<std::vector<std::pair<std::string, std::string>>>;

std::string StrOf(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }
std::string StrOf(std::unique_ptr<xmlChar, void (*)(void*)> s) { return StrOf(s.get()); }
std::unique_ptr<xmlChar, void (*)(void*)> Owned(xmlChar* s) { return {s, xmlFree}; }

const char* const kPrefixes[] = {"", "xml", "s", "p", "q", "xsi", "xsd", "SOAP-ENV", "ns1"};
const char* const kIds[] = {"1", "2", "x", "a&b"};

std::string LibraryOutcome(const std::string& bytes, AttributeKeys& keys) {
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxt*)> ctxt(xmlNewParserCtxt(),
                                                               xmlFreeParserCtxt);
  LibraryRead read;
  ctxt->_private = &read;
  ctxt->sax->error = nullptr;
  ctxt->sax->warning = nullptr;
  ctxt->sax->serror = [](void* c, xmlError* e) {
    auto& r = *static_cast<LibraryRead*>(static_cast<xmlParserCtxt*>(c)->_private);
    if (e->level < XML_ERR_ERROR || r.failed) return;
    std::string m = e->message ? e->message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    r = {true, r.doctype, m, e->line};
  };
  ctxt->sax->internalSubset = [](void* c, const xmlChar*, const xmlChar*, const xmlChar*) {
    static_cast<LibraryRead*>(static_cast<xmlParserCtxt*>(c)->_private)->doctype = true;
    xmlStopParser(static_cast<xmlParserCtxt*>(c));
  };
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr,
                        nullptr, XML_PARSE_NONET | XML_PARSE_HUGE),
      xmlFreeDoc);
  if (read.doctype) return "doctype";
  if (read.failed || !doc || !ctxt->wellFormed)
    return "error " + (read.failed ? read.message : "Document is empty") + " line " +
           std::to_string(read.failed && read.line > 0 ? read.line : 1);
  std::vector<xmlNode*> order;
  std::string out;
  std::function<void(xmlNode*)> describe = [&](xmlNode* e) {
    order.push_back(e);
    keys.emplace_back();
    out += "<{" + (e->ns ? StrOf(e->ns->href) : "") + "}" + StrOf(e->name);
    for (xmlAttr* a = e->properties; a != nullptr; a = a->next) {
      const std::string ns = a->ns ? StrOf(a->ns->href) : "";
      keys.back().emplace_back(ns, StrOf(a->name));
      out += " {" + ns + "}" + StrOf(a->name) + "=" + StrOf(Owned(xmlNodeListGetString(doc.get(), a->children, 1)));
    }
    for (const char* prefix : kPrefixes) {
      xmlNs* ns = xmlSearchNs(doc.get(), e, *prefix ? BAD_CAST prefix : nullptr);
      out += std::string(" ") + prefix + (ns ? "->" + StrOf(ns->href) : "-");
    }
    out += " children=" + std::to_string(e->children != nullptr) +
           " text=" + StrOf(Owned(xmlNodeGetContent(e)));
    std::unique_ptr<xmlBuffer, void (*)(xmlBuffer*)> inner(xmlBufferCreate(), xmlBufferFree);
    for (xmlNode* c = e->children; c != nullptr; c = c->next) xmlNodeDump(inner.get(), doc.get(), c, 0, 0);
    out += " inner=" + StrOf(xmlBufferContent(inner.get())) + "\n";
    for (xmlNode* c = e->children; c != nullptr; c = c->next)
      if (c->type == XML_ELEMENT_NODE) describe(c);
  };
  describe(xmlDocGetRootElement(doc.get()));
  for (const char* id : kIds) {  // the first element in document order with this id
    std::size_t found = order.size();
    for (std::size_t i = order.size(); i-- > 0;)
      if (StrOf(Owned(xmlGetNoNsProp(order[i], BAD_CAST "id"))) == id && xmlHasNsProp(order[i], BAD_CAST "id", nullptr)) found = i;
    out += std::string("id ") + id + "=" + std::to_string(found) + "\n";
  }
  return out;
}

std::string OurOutcome(const std::string& bytes, const AttributeKeys& keys) {
  std::unique_ptr<Document> doc;
  try {
    doc = std::make_unique<Document>(Parse(bytes));
  } catch (const EXmlParseError& e) {
    const std::string& m = e.message();
    if (m.starts_with("Document type declarations")) return "doctype";
    const std::size_t at = m.find("\r\nLine: ");
    const std::size_t end = m.find("\r\n", at + 2);
    return "error " + m.substr(0, at) + " line " + m.substr(at + 8, end - at - 8);
  }
  std::vector<Element> order;
  std::string out;
  std::function<void(const Element&)> describe = [&](const Element& e) {
    const std::size_t index = order.size();
    order.push_back(e);
    out += "<{" + e.NamespaceUri() + "}" + e.LocalName();
    static const std::vector<std::pair<std::string, std::string>> kNone;
    for (const auto& [ns, local] : index < keys.size() ? keys[index] : kNone) {
      out += " {" + ns + "}" + local + "=" + e.Attribute(local, ns).second;
      EXPECT_TRUE(e.AttributeByLocalName(local).first);
    }
    for (const char* prefix : kPrefixes) {
      auto [bound, uri] = e.NamespaceOfPrefix(prefix);
      out += std::string(" ") + prefix + (bound ? "->" + uri : "-");
    }
    out += " children=" + std::to_string(e.HasChildNodes()) + " text=" + e.Text() +
           " inner=" + e.InnerXml() + "\n";
    for (const Element& c : e.ChildElements()) describe(c);
  };
  describe(doc->Root());
  for (const char* id : kIds) {
    const Element found = doc->FindById(id);
    const auto at = std::find(order.begin(), order.end(), found) - order.begin();
    out += std::string("id ") + id + "=" + std::to_string(found ? at : order.size()) + "\n";
  }
  return out;
}

// Documents with every kind of node, reference, namespace declaration and encoding; then
// each of them edited at random one byte at a time, and cut short.
TEST(Xml, TreeMatchesTheLibrarysOwnTree) {
  const std::string envelope =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<NS1:GetUserData xmlns:NS1=\"urn:KivDataIntf-IKivData\">"
      "<Name xsi:type=\"xsd:string\">user1 &amp; &#233;</Name><v href=\"#1\"/>"
      "</NS1:GetUserData><p:m id=\"1\" xmlns:p=\"urn:p\" xsi:type=\"p:t\">\n  <a>x</a>\n</p:m>"
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::string markup =
      "<r xmlns=\"urn:d\" xmlns:p='urn:p' id='x'><p:a p:k=\"&lt;&amp;&#38;&gt;&quot;&apos;\t\n&#9;&#10;&#13;\" "
      "k='\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E'>t<![CDATA[c]]]><![CDATA[]>d]]><![CDATA[]]>"
      "<!-- c -->&#13;\r\n<?pi data?><?pj?><?pk ?><b xmlns=\"\" xmlns:q='a&apos;b&amp;c' id='a&amp;b'/>"
      "<c xmlns:p=\"urn:p2\" xml:lang=\"en\" xml:id=\"i1\"><d xmlns:s='urn:s'><s:e/></d></c>"
      "</p:a><!--tail--></r>";
  auto utf16 = [](const std::string& ascii) {
    std::string out("\xFF\xFE", 2);
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  std::vector<std::string> bases = {
      envelope,
      markup,
      "<?xml version=\"1.0\"?>" + markup,
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a='\xE9'>\xE9<b c='\xE9'/></r>",
      "\xEF\xBB\xBF<r><b a='\xC3\xA9'/></r>",
      utf16("<r><b a='x\xE9'>y</b></r>"),
      "<r xml:id='1'><a xml:id='1'/><b xml:id='x y'/><c id='2' xml:id=''/></r>",
      "<r xml:id='i'><a xml:id='j'/><b xml:id='i'/></r>",
      "<r><a xml:id='a&amp;b'/></r>",
      "<!--c--><?pi?><r/><!--d-->",
      "",
      "<a/><b/>",
      "<r><a>&undefined;</a></r>",
  };
  // Larger than the parser reads at once, as UTF-8 and in an encoding it decodes.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "<a b='x" + std::to_string(i) + "'>t&amp;\xC3\xA9</a>";
  bases.push_back("<r>" + many + "</r>");
  bases.push_back("<?xml version='1.0' encoding='ISO-8859-1'?><r>" + many + "\xE9</r>");
  // Plain documents, which are read without the parser, and documents just beyond that
  // kind; their edits, more of them, probe where the one reading hands over to the other.
  const std::size_t first_plain = bases.size();
  bases.insert(bases.end(), {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body "
      "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><NS1:GetUserData "
      "xmlns:NS1=\"urn:KivDataIntf-IKivData\"><Name xsi:type=\"xsd:string\">user2</Name>"
      "</NS1:GetUserData></SOAP-ENV:Body></SOAP-ENV:Envelope>",
      "<?xml version='1.0' encoding='UTF-8' ?>\n<r xmlns='urn:d' xmlns:p=\"urn:p\" id='x' k = 'v>'>"
      "\t<p:a p:k='1' k='2' xmlns:q='http://h/q#f'><q:b q:k='\xC3\xA9' id='y'/>a&lt;&gt;&amp;&quot;"
      "&apos;&#65;&#x20AC;&#x1D11E;&#9;&#13;\xE2\x82\xAC</p:a ><p:a xmlns:p='urn:p2'><c xmlns='urn:e'"
      "/></p:a><d k=\"\xC3\xA9\"/></r>\n",
      "<?xml version=\"1.0\"?><r a='\xC3\xA9'>]]&gt;<b/></r>",
      "<r xmlns:p='urn:x' xmlns:q='urn:x'><b p:k='1' q:k='2'/><c p:k='1' p:k='2'/></r>",
      "<r xmlns:p='1:a' xmlns:q='http://a:b/' xmlns:s='a b'><p:a/></r>",
      "<r xmlns:p='urn:p' xmlns:p='urn:q' xmlns='' xmlns:xml='urn:x'/>",
      "<r>a]]>b\r\nc\x01</r>",
      "</r>a</r>",
      "<r>abcdefgh01234567 &amp;abcdefghijklmnopqrstuvwxyz]]&gt;abcdefghijklmn\xC3\xA9opqrstuvwxyz"
      "<a/>abcdefghijklmnopq\tr\nstuvwxyz0123456789</r>",
  });
  std::mt19937 random(12345);
  const std::string replacements = "<>&;\"'/=:x#[]!?- \n\r\t\xC3\xA9\x80";
  const std::size_t originals = bases.size();
  for (std::size_t b = 0; b < originals; ++b) {
    const std::string base = bases[b];
    for (std::size_t cut = 0; cut < base.size(); cut += 7) bases.push_back(base.substr(0, cut));
    const int edits = b < first_plain ? 300 : 2000;
    for (int edit = 0; edit < edits && !base.empty(); ++edit) {
      std::string edited = base;
      edited[random() % edited.size()] = replacements[random() % replacements.size()];
      bases.push_back(edited);
    }
  }
  for (const std::string& input : bases) {
    SCOPED_TRACE(input);
    AttributeKeys keys;
    const std::string expected = LibraryOutcome(input, keys);
    EXPECT_EQ(OurOutcome(input, keys), expected);
  }
}

TEST(Xml, WriterIndentsAndEscapes) {
  Writer w("<?xml version=\"1.0\"?>");
  w.Open("a").Attr("v", "\"<&>\n").Open("b").Text("x<&>\r").Close().Open("c").Close();
  EXPECT_EQ(w.Finish(),
            "<?xml version=\"1.0\"?>\n<a v=\"&quot;&lt;&amp;&gt;&#10;\">\n  <b>x&lt;&amp;&gt;&#13;</b>"
            "\n  <c/>\n</a>\n");
}

}  // namespace
}  // namespace kiv::xml
