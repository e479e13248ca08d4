// The plain reading of a document against the parser's: whatever document the plain
// reading takes, the parser must read without an error into the same tree (names, text,
// links between nodes, attributes, namespace declarations and the encoding flag).
#include <libxml/parser.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "xml/xml_reader.h"

namespace {

using kiv::xml::Reader;

// Gives a null pointer a text of its own, so a missing prefix or URI does not compare equal to an
// empty one.
std::string_view Name(const xmlChar* s) { return s ? kiv::xml::Chars(s) : "(none)"; }

// Aborts rather than using assert, so the check also works in builds with NDEBUG and the fuzzer
// keeps the input.
void Expect(bool same) {
  if (!same) std::abort();
}

// Links are compared as they stand, so both readings must also number their nodes in the same
// order.
void ExpectSameTree(const Reader& plain, const Reader& parsed) {
  Expect(!parsed.failed() && !parsed.saw_doctype() && parsed.well_formed());
  // Equal counts are established first, because the loop below uses the plain reading's count to
  // index both.
  Expect(plain.root() == parsed.root() && plain.node_count() == parsed.node_count());
  Expect(plain.names_encoding() == parsed.names_encoding());
  for (std::uint32_t i = 0; i < plain.node_count(); ++i) {
    const Reader::Node& a = plain.node(i);
    const Reader::Node& b = parsed.node(i);
    Expect(a.kind == b.kind && a.has_data == b.has_data && a.parent == b.parent &&
           a.first_child == b.first_child && a.last_child == b.last_child && a.next == b.next);
    Expect(Name(a.local) == Name(b.local) && Name(a.prefix) == Name(b.prefix) &&
           Name(a.uri) == Name(b.uri) && plain.text(a) == parsed.text(b));
    // The loop tests only x against its end, so y stays in range only because the counts match.
    Expect(plain.attributes_end(a) - plain.attributes_begin(a) ==
           parsed.attributes_end(b) - parsed.attributes_begin(b));
    for (auto *x = plain.attributes_begin(a), *y = parsed.attributes_begin(b);
         x != plain.attributes_end(a); ++x, ++y) {
      Expect(Name(x->local) == Name(y->local) && Name(x->prefix) == Name(y->prefix) &&
             Name(x->uri) == Name(y->uri) && plain.value(*x) == parsed.value(*y));
    }
    Expect(plain.namespaces_end(a) - plain.namespaces_begin(a) ==
           parsed.namespaces_end(b) - parsed.namespaces_begin(b));
    for (auto *x = plain.namespaces_begin(a), *y = parsed.namespaces_begin(b);
         x != plain.namespaces_end(a); ++x, ++y) {
      Expect(Name(x->prefix) == Name(y->prefix) && Name(x->uri) == Name(y->uri));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static runs the parser's global setup once, on the first input.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Reader plain;
  // The check goes one way: input the plain reading declines is dropped, whatever the parser would
  // make of it.
  if (!plain.ReadPlain(bytes, kiv::xml::SizeLimits{})) return 0;
  Reader parsed;
  parsed.Read(bytes);
  ExpectSameTree(plain, parsed);
  return 0;
}
