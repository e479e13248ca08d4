/*
 * Checks reading and writing XML: lookups in a parsed tree, decoding to UTF-8, the exact text of
 * parse errors, refusal of document types, and the writer's layout. Parse returns a document or
 * throws EXmlParseError, so the error tests rely on the exception alone.
 */
#include "platform/xml.h"

#include <gtest/gtest.h>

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
  // An empty namespace means an attribute without one, so o:flag is not found here, while the
  // lookup by local name below ignores namespaces.
  EXPECT_FALSE(root.Attribute("flag", "").first);
  EXPECT_EQ(root.AttributeByLocalName("flag").second, "1");
  auto children = root.ChildElements();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].Text(), "x & y");
  EXPECT_FALSE(children[0].HasChildElements());
  EXPECT_EQ(children[1].InnerXml(), "<c>1</c>t<!--n-->");
  // The plain attribute named id is enough; no DTD declares it as an ID.
  EXPECT_EQ(doc.FindById("k").Text(), "ref");
  EXPECT_FALSE(doc.FindById("none"));
}

TEST(Xml, EncodingFollowsDeclarationOrByteOrderMark) {
  Document latin = Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
  EXPECT_EQ(latin.Root().Text(), "\xC3\xA9");
  // The length is given because the text holds NUL bytes: 2 for the byte order mark plus 4
  // characters of 2 bytes.
  std::string utf16("\xFF\xFE<\0a\0/\0>\0", 10);
  EXPECT_EQ(Parse(utf16).Root().LocalName(), "a");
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

TEST(Xml, RefusesDocumentTypeDeclarations) {
  // The first input is refused too, although its entity is internal and would load nothing.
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

TEST(Xml, WriterIndentsAndEscapes) {
  Writer w("<?xml version=\"1.0\"?>");
  // The element a is still open when Finish is called, which closes it; c has no content and
  // shrinks to an empty tag.
  w.Open("a").Attr("v", "\"<&>\n").Open("b").Text("x<&>\r").Close().Open("c").Close();
  EXPECT_EQ(w.Finish(),
            "<?xml version=\"1.0\"?>\n<a v=\"&quot;&lt;&amp;&gt;&#10;\">\n  <b>x&lt;&amp;&gt;&#13;</b>"
            "\n  <c/>\n</a>\n");
}

}  // namespace
}  // namespace kiv::xml
