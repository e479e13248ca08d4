// The XML comparison walks both trees together. Namespace prefixes, attribute order and the
// whitespace between elements are invisible to it (it compares names by namespace URI, attributes
// as a set, and text only where an element has no child elements); QName values of type
// attributes and of fault codes are compared by the namespace they resolve to; SOAP-encoded
// references (href to a multiRef's id) are followed, so an inlined value and a referenced one
// compare equal. Each pair of referenced values is compared once, so that graphs with cycles
// end; a comparison that still takes too long stops at its time limit.
#include "compare/compare.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <strings.h>

#include "compare/http_message.h"
#include "xml/xml.h"

namespace kiv::compare {
namespace {

// ParseRecordList matches these byte for byte, case included. An XML parser may refuse such a
// header, since XML reserves the name "xml" in any case for the lower-case declaration.
constexpr const char* kRecordListHeader = "<?XML Version=\"1.0\" Standalone=\"YES\"><KivList>";
constexpr const char* kRecordListFooter = "</KivList>";
// Counted in bytes, not characters.
constexpr std::size_t kShownValue = 300;
// Ends a chain of references that points back at itself, which Target would otherwise follow for
// ever.
constexpr int kMaxReferenceDepth = 64;
// How many elements are compared between two looks at the clock.
constexpr unsigned kElementsPerClockLook = 1024;

// The comparison of one exchange ran out of time.
KIV_DECLARE_EXCEPTION(ECompareTimeLimit, Exception);

// XML counts just these four characters as white space; std::isspace would also accept vertical
// tab and form feed.
bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string TrimXmlSpace(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsXmlSpace(s[b])) ++b;
  while (e > b && IsXmlSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The XML Schema namespace has been spelled three ways; a type named in any of them is the
// same type to a SOAP reader.
std::string SchemaNamespace(const std::string& uri) {
  if (uri == "http://www.w3.org/1999/XMLSchema" || uri == "http://www.w3.org/2000/10/XMLSchema")
    return "http://www.w3.org/2001/XMLSchema";
  if (uri == "http://www.w3.org/1999/XMLSchema-instance" || uri == "http://www.w3.org/2000/10/XMLSchema-instance")
    return "http://www.w3.org/2001/XMLSchema-instance";
  // Any other namespace is left as it is and must match exactly.
  return uri;
}

// A value shown in a report: whole when short, else the part around `at` (the first
// difference).
std::string Shown(const std::string& value, std::size_t at) {
  if (value.size() <= kShownValue) return value;
  // Keeps about a third of the window before the difference. For a value of 2000 bytes that
  // differs at 1000, from is 900 and to is 1200, with an ellipsis on both sides; a difference
  // within the first 100 bytes starts the window at 0.
  std::size_t from = at > kShownValue / 3 ? at - kShownValue / 3 : 0;
  // Both cuts go through Utf8Boundary, because a raw byte offset could fall inside a multi-byte
  // character.
  from = xml::Utf8Boundary(value, from);
  const std::size_t to = xml::Utf8Boundary(value, std::min(value.size(), from + kShownValue));
  return (from > 0 ? "…" : "") + value.substr(from, to - from) + (to < value.size() ? "…" : "");
}

// When one string is the beginning of the other, the result is the shorter length: "abc" and
// "abcd" give 3. The range is cut to the shorter string because this form of std::mismatch does
// not check the end of the second one.
std::size_t FirstDifference(const std::string& a, const std::string& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
                                  a.begin());
}

// "a:b" to "{uri}b" where the element binds a; the value unchanged otherwise.
std::string ResolvedQName(const xml::Element& e, const std::string& value) {
  const auto colon = value.find(':');
  const std::string prefix = colon == std::string::npos ? "" : value.substr(0, colon);
  const auto [bound, uri] = e.NamespaceOfPrefix(prefix);
  if (!bound) return value;
  return "{" + SchemaNamespace(uri) + "}" + value.substr(colon == std::string::npos ? 0 : colon + 1);
}

// Compares one pair of documents, a_ the expected and b_ the actual answer, and appends what
// differs to the caller's list. It keeps references to the documents, options, noise callback and
// list, so all of them must outlive it. Element does the recursion and hands leaf values to Text,
// which hands record lists to Records; each finding passes through Add, which applies the limit
// and the noise rules.
class TreeComparer {
 public:
  // The time limit starts here, so collecting the references counts towards it.
  TreeComparer(const xml::Document& a, const xml::Document& b, const CompareOptions& options,
               const std::function<bool(const std::string&)>& also_noise, std::vector<Difference>& out)
      : a_(a), b_(b), options_(options), also_noise_(also_noise), out_(out),
        deadline_(std::chrono::steady_clock::now() + options.time_limit) {
    // Both documents are scanned in full before the walk, because Children must know whether an id
    // is referenced even when the reference comes later in the document.
    CollectReferences(a.Root(), refs_a_);
    CollectReferences(b.Root(), refs_b_);
  }

  void Run() {
    const xml::Element ra = a_.Root(), rb = b_.Root();
    // With different document elements nothing below can be paired, so this is the one difference
    // the trees give.
    if (!SameName(ra, rb)) {
      Add("/" + rb.LocalName(), "document element", Name(ra), Name(rb));
      return;
    }
    Element(ra, rb, "/" + ra.LocalName(), 0);
  }

  // The list already holds the status and header differences when the walk starts, so those count
  // towards the limit, as noise does.
  bool full() const { return out_.size() >= options_.max_differences; }

 private:
  static std::string Name(const xml::Element& e) {
    const std::string ns = e.NamespaceUri();
    return ns.empty() ? e.LocalName() : "{" + ns + "}" + e.LocalName();
  }
  static bool SameName(const xml::Element& a, const xml::Element& b) {
    return a.LocalName() == b.LocalName() && a.NamespaceUri() == b.NamespaceUri();
  }

  // Gathers the ids that href="#id" attributes name, whether or not an element with that id
  // exists.
  static void CollectReferences(const xml::Element& e, std::set<std::string>& refs) {
    if (!e) return;
    if (auto [has, href] = e.Attribute("href", ""); has && href.size() > 1 && href[0] == '#')
      refs.insert(href.substr(1));
    for (xml::Element c = e.FirstChildElement(); c; c = c.NextSiblingElement()) CollectReferences(c, refs);
  }

  // What an element stands for: the multiRef it points to when it is a reference.
  static xml::Element Target(const xml::Document& doc, xml::Element e) {
    for (int depth = 0; depth < kMaxReferenceDepth; ++depth) {
      auto [has, href] = e.Attribute("href", "");
      // An element with child elements of its own stands for itself even if it carries an href.
      if (!has || href.size() < 2 || href[0] != '#' || e.HasChildElements()) return e;
      xml::Element t = doc.FindById(std::string_view(href).substr(1));
      // A reference to a missing id yields the referring element, and Attributes then keeps its
      // href for comparison.
      if (!t) return e;
      e = t;
    }
    return e;
  }

  // The attributes that carry meaning: not the reference plumbing (an href that leads nowhere
  // is kept: where it points is all there is to compare); QName types resolved.
  static std::map<std::string, std::string> Attributes(const xml::Element& named, const xml::Element& content) {
    // `named` is the element in its place and `content` what Target made of it; they are equal
    // when no reference was followed. Attributes of both are merged so that a referenced value
    // looks like an inlined one, and the map's key order makes the written order irrelevant.
    std::map<std::string, std::string> out;
    const bool resolved = !(content == named);
    auto add = [&](const xml::Element& e, bool referenced) {
      for (const auto& a : e.Attributes()) {
        if (a.namespace_uri.empty() && (a.local == "id" || (a.local == "href" && resolved))) continue;
        // The root mark belongs to the encoding of a separate multiRef; an inlined value would not
        // carry it.
        if (referenced && a.local == "root") continue;
        const std::string ns = SchemaNamespace(a.namespace_uri);
        const std::string key = ns.empty() ? a.local : "{" + ns + "}" + a.local;
        const bool qname = (a.local == "type" && ns == "http://www.w3.org/2001/XMLSchema-instance") ||
                           a.local == "arrayType";
        // A prefix has to be resolved on the element that carries the attribute, since the other
        // one may bind it differently. An array type keeps its size: "xsd:string[3]" becomes
        // "{uri}string[3]". Where both elements have the same key, the referenced one, added
        // second, wins.
        out[key] = qname ? ResolvedQName(e, a.value) : a.value;
      }
    };
    add(named, false);
    if (!(content == named)) add(content, true);
    return out;
  }

  void Add(std::string path, std::string what, std::string expected, std::string actual) {
    if (full()) return;
    // Must be worked out before the next line moves path away. The callback may be empty, hence
    // the test before calling it.
    const bool noise = options_.noise.Matches(path) || (also_noise_ && also_noise_(path));
    out_.push_back({std::move(path), std::move(what), std::move(expected), std::move(actual), noise});
  }

  std::vector<xml::Element> Children(const xml::Element& e, const std::set<std::string>& refs) {
    std::vector<xml::Element> out;
    for (xml::Element c = e.FirstChildElement(); c; c = c.NextSiblingElement()) {
      auto [has, id] = c.Attribute("id", "");
      // An element whose id nothing refers to stays in the list and is compared in place.
      if (has && refs.count(id)) continue;  // compared where it is referenced
      out.push_back(c);
    }
    return out;
  }

  // Gives each child its step in a path, numbered only where a local name repeats: row, row, total
  // become row[1], row[2], total. The first pass has to count before the second can tell which
  // names need a number.
  static std::vector<std::string> StepNames(const std::vector<xml::Element>& children) {
    std::map<std::string, int> count, seen;
    for (const auto& c : children) ++count[c.LocalName()];
    std::vector<std::string> steps;
    for (const auto& c : children) {
      const std::string name = c.LocalName();
      const int n = ++seen[name];
      steps.push_back(count[name] > 1 ? name + "[" + std::to_string(n) + "]" : name);
    }
    return steps;
  }

  // A fault code, or an element typed xsd:QName: its text is a name in a namespace.
  static bool HoldsQName(const xml::Element& e) {
    if (e.LocalName() == "faultcode" && e.NamespaceUri().empty()) return true;
    const auto [typed, type] = e.Attribute("type", "http://www.w3.org/2001/XMLSchema-instance");
    return typed && ResolvedQName(e, type) == "{http://www.w3.org/2001/XMLSchema}QName";
  }

  // Compares two paired elements: attributes first, then text or children. The path is built from
  // the actual answer's names.
  void Element(const xml::Element& na, const xml::Element& nb, const std::string& path, int depth) {
    // Following references can lead deeper than either document is nested, so the walk needs a
    // depth limit of its own.
    if (full() || depth > static_cast<int>(xml::kMaxDepth)) return;
    // Reading the clock for every element would be costly, so it is read at each 1024th. The
    // exception passes through Run to CompareResponses, which then reports the exchange as not
    // compared.
    if (++elements_ % kElementsPerClockLook == 0 && std::chrono::steady_clock::now() > deadline_)
      throw ECompareTimeLimit("the comparison took longer than its limit of " +
                              std::to_string(options_.time_limit.count() / 1000.0).substr(0, 5) + " s");
    const xml::Element ca = Target(a_, na), cb = Target(b_, nb);
    const auto attrs_a = Attributes(na, ca), attrs_b = Attributes(nb, cb);
    // The union of both key sets, so that an attribute present on one side alone is seen too;
    // being sorted, it also gives the differences a stable order.
    std::set<std::string> keys;
    for (const auto& [k, v] : attrs_a) keys.insert(k);
    for (const auto& [k, v] : attrs_b) keys.insert(k);
    // Attributes are compared ahead of the once-per-pair check below, because each referring
    // element has its own, even when the value it points to has been compared already.
    for (const auto& key : keys) {
      auto ia = attrs_a.find(key), ib = attrs_b.find(key);
      // Paths carry local names, so the "{uri}" part of the key is cut off: a type attribute is
      // reported as /@type.
      const std::string local = key.substr(key.find('}') == std::string::npos ? 0 : key.find('}') + 1);
      if (ia == attrs_a.end()) Add(path + "/@" + local, "attribute " + key + " only in the actual answer", "", ib->second);
      else if (ib == attrs_b.end()) Add(path + "/@" + local, "attribute " + key + " missing", ia->second, "");
      else if (ia->second != ib->second) Add(path + "/@" + local, "attribute " + key, ia->second, ib->second);
    }

    // What a reference leads to is compared once with each thing it is compared with.
    if ((!(ca == na) || !(cb == nb)) && !compared_.emplace(ca, cb).second) return;

    const auto kids_a = Children(ca, refs_a_), kids_b = Children(cb, refs_b_);
    if (kids_a.empty() && kids_b.empty()) {
      // Two names in one namespace are equal whatever their prefixes: "SOAP-ENV:Server" and
      // "S:Server" match when both prefixes are bound to the same URI.
      if (HoldsQName(ca) && HoldsQName(cb) &&
          ResolvedQName(ca, TrimXmlSpace(ca.Text())) == ResolvedQName(cb, TrimXmlSpace(cb.Text())))
        return;
      return Text(ca.Text(), cb.Text(), path);
    }
    // Just one side has child elements here. An empty element counts as text, so <a/> against
    // <a><b/></a> ends here as well.
    if (kids_a.empty() != kids_b.empty()) {
      Add(path, kids_a.empty() ? "text where elements were expected" : "elements where text was expected",
          kids_a.empty() ? Shown(ca.Text(), 0) : ca.InnerXml().substr(0, kShownValue),
          kids_b.empty() ? Shown(cb.Text(), 0) : cb.InnerXml().substr(0, kShownValue));
      return;
    }
    MixedText(ca, cb, path);
    const auto steps = StepNames(kids_b);
    const std::size_t common = std::min(kids_a.size(), kids_b.size());
    // Children are paired by position, not by name, so order matters.
    for (std::size_t i = 0; i < common && !full(); ++i) {
      if (!SameName(kids_a[i], kids_b[i])) {
        Add(path + "/" + steps[i], "element " + std::to_string(i + 1) + " of " + path, Name(kids_a[i]), Name(kids_b[i]));
        return;  // the rest would only repeat the shift
      }
      Element(kids_a[i], kids_b[i], path + "/" + steps[i], depth + 1);
    }
    // Of several surplus elements the first is reported. With 5 expected and 3 found, common is 3
    // and the text reads "missing element 4 of 5".
    if (kids_a.size() > common)
      Add(path + "/" + kids_a[common].LocalName(), "missing element " + std::to_string(common + 1) + " of " +
          std::to_string(kids_a.size()), Name(kids_a[common]), "");
    else if (kids_b.size() > common)
      Add(path + "/" + steps[common], "extra element " + std::to_string(common + 1), "", Name(kids_b[common]));
  }

  // Text beside child elements (mixed content); whitespace alone there is layout.
  void MixedText(const xml::Element& a, const xml::Element& b, const std::string& path) {
    // A blank run is emptied but not removed, so the runs after it keep their positions and are
    // compared with their counterparts.
    auto runs = [](const xml::Element& e) {
      std::vector<std::string> out = e.TextRuns();
      for (auto& run : out)
        if (TrimXmlSpace(run).empty()) run.clear();
      return out;
    };
    const auto ra = runs(a), rb = runs(b);
    for (std::size_t i = 0; i < std::max(ra.size(), rb.size()); ++i) {
      // A run that one side lacks counts as empty, so further blank runs on the other side make no
      // difference.
      const std::string ta = i < ra.size() ? ra[i] : "", tb = i < rb.size() ? rb[i] : "";
      if (ta == tb) continue;
      const std::size_t at = FirstDifference(ta, tb);
      Add(path + "/text()", "text " + std::to_string(i + 1) + " beside the child elements differs at character " +
          std::to_string(at + 1), Shown(ta, at), Shown(tb, at));
      return;
    }
  }

  void Text(const std::string& a, const std::string& b, const std::string& path) {
    if (a == b) return;
    std::vector<RecordRow> rows_a, rows_b;
    // A record list travels as text inside one element. When both sides parse, they are compared
    // by row and column, under paths such as .../return/KivList/row[3]/Email, which the noise
    // pattern //row/Email covers. If either does not parse, the texts are compared as they stand.
    if (ParseRecordList(a, rows_a) && ParseRecordList(b, rows_b)) return Records(rows_a, rows_b, path + "/KivList");
    const std::size_t at = FirstDifference(a, b);
    Add(path, "text differs at character " + std::to_string(at + 1), Shown(a, at), Shown(b, at));
  }

  static std::string RowText(const RecordRow& row) {
    std::string out;
    for (const auto& f : row) out += (out.empty() ? "" : ", ") + f.name + "=" + f.value;
    return Shown(out, 0);
  }

  // Rows are paired by position, so a row inserted in the middle shows up as differences in the
  // rows after it and one extra row at the end.
  void Records(const std::vector<RecordRow>& a, const std::vector<RecordRow>& b, const std::string& path) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t r = 0; r < common && !full(); ++r) {
      const std::string row = "row " + std::to_string(r + 1);
      const std::string row_path = path + "/row[" + std::to_string(r + 1) + "]";
      // Taking the longer row leaves a null field on the shorter side, which the name check below
      // reports as "(none)".
      const std::size_t fields = std::max(a[r].size(), b[r].size());
      for (std::size_t c = 0; c < fields && !full(); ++c) {
        const RecordField* fa = c < a[r].size() ? &a[r][c] : nullptr;
        const RecordField* fb = c < b[r].size() ? &b[r][c] : nullptr;
        const std::string column = fa ? fa->name : fb->name;
        // Once the column names disagree, the rest of this row is out of step, so it is left and
        // the next row is taken.
        if (!fa || !fb || fa->name != fb->name) {
          Add(row_path + "/" + column, row + ", field " + std::to_string(c + 1) + ": column",
              fa ? fa->name : "(none)", fb ? fb->name : "(none)");
          break;
        }
        if (fa->value != fb->value) {
          const std::size_t at = FirstDifference(fa->value, fb->value);
          Add(row_path + "/" + column, row + ", column " + column, Shown(fa->value, at), Shown(fb->value, at));
        }
      }
    }
    for (std::size_t r = common; r < a.size() && !full(); ++r)
      Add(path + "/row[" + std::to_string(r + 1) + "]", "row " + std::to_string(r + 1) + " missing", RowText(a[r]), "");
    for (std::size_t r = common; r < b.size() && !full(); ++r)
      Add(path + "/row[" + std::to_string(r + 1) + "]", "row " + std::to_string(r + 1) + " extra", "", RowText(b[r]));
  }

  const xml::Document& a_;
  const xml::Document& b_;
  const CompareOptions& options_;
  const std::function<bool(const std::string&)>& also_noise_;
  std::vector<Difference>& out_;
  std::set<std::string> refs_a_, refs_b_;
  // Pairs are entered before their children are compared, so a cycle that comes back to the same
  // pair stops there.
  std::set<std::pair<xml::Element, xml::Element>> compared_;
  std::chrono::steady_clock::time_point deadline_;
  unsigned elements_ = 0;
};

// "text/xml; charset=UTF-8" and "text/xml;charset=utf-8" name the same thing.
std::string NormalContentType(const std::string& value) {
  // Drops white space and quotes and lowers the case, so charset="UTF-8" and charset=utf-8 come
  // out alike.
  std::string out;
  for (char c : value)
    if (!std::isspace(static_cast<unsigned char>(c)) && c != '"') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Ignored(const std::string& name, const CompareOptions& options) {
  for (const auto* list : {&DefaultIgnoredHeaders(), &options.ignored_headers})
    for (const auto& h : *list)
      if (strcasecmp(h.c_str(), name.c_str()) == 0) return true;
  return false;
}

// Splits both noise patterns and the paths of differences, so the two are matched step by step.
// "//row/Email" gives "", "row", "Email"; "/Envelope/Body" gives "Envelope", "Body", as one
// leading slash is skipped.
std::vector<std::string> SplitSteps(const std::string& path) {
  // "//" becomes an empty step: any number of steps.
  std::vector<std::string> steps;
  std::size_t at = 0;
  if (path.rfind("/", 0) == 0) at = 1;
  while (at <= path.size()) {
    const auto next = path.find('/', at);
    std::string step = path.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // Paths hold local names, so a prefix in a pattern is dropped: "soap:Body" becomes "Body" and
    // "@xsi:type" becomes "@type".
    if (auto colon = step.find(':'); colon != std::string::npos) step = (step[0] == '@' ? "@" : "") + step.substr(colon + 1);
    steps.push_back(step);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return steps;
}

bool StepMatches(const std::string& pattern, const std::string& step) {
  // "*" stands for an element and does not match an attribute; "@*" is the reverse.
  if (pattern == "*") return step.empty() || step[0] != '@';
  if (pattern == "@*") return !step.empty() && step[0] == '@';
  // A pattern with an index must match exactly, while "row" matches row[1], row[2] and a lone row.
  // An only child has no index in its path, so "item[1]" does not match it.
  if (pattern.find('[') != std::string::npos) return pattern == step;
  return step.substr(0, step.find('[')) == pattern;
}

// Matches pattern steps from i against path steps from j. Both must be used up together, so a
// pattern covers the node it names and not what lies below it.
bool MatchFrom(const std::vector<std::string>& p, std::size_t i, const std::vector<std::string>& s, std::size_t j) {
  if (i == p.size()) return j == s.size();
  if (p[i].empty()) {  // "//": any number of steps
    // k runs up to and including s.size(), so "//" may also stand for no step at all or for the
    // whole rest of the path.
    for (std::size_t k = j; k <= s.size(); ++k)
      if (MatchFrom(p, i + 1, s, k)) return true;
    return false;
  }
  return j < s.size() && StepMatches(p[i], s[j]) && MatchFrom(p, i + 1, s, j + 1);
}

}  // namespace

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kIdentical: return "identical";
    case Verdict::kEquivalent: return "equivalent";
    case Verdict::kNoise: return "noise";
    case Verdict::kDifferent: return "different";
    case Verdict::kSkipped: return "skipped";
    case Verdict::kError: return "error";
  }
  return "?";
}

// Ignored takes the address of this list, so it has to be a static returned by reference.
const std::vector<std::string>& DefaultIgnoredHeaders() {
  static const std::vector<std::string> names = {"Date", "Server", "Content-Length", "Connection", "Keep-Alive",
                                                 "Transfer-Encoding", "Content-Encoding"};
  return names;
}

void NoisePaths::Add(const std::string& pattern) {
  // An empty pattern would split into one empty step, which means any number of steps and would
  // turn every difference into noise.
  if (!pattern.empty()) patterns_.push_back(SplitSteps(pattern));
}

bool NoisePaths::Matches(const std::string& path) const {
  const auto steps = SplitSteps(path);
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const auto& p) { return MatchFrom(p, 0, steps, 0); });
}

// Returns true only if the whole text is a record list; header and footer with nothing between
// them give no rows. After false, `rows` may hold the part read so far and must not be used.
bool ParseRecordList(const std::string& text, std::vector<RecordRow>& rows) {
  rows.clear();
  const std::string header = kRecordListHeader, footer = kRecordListFooter;
  if (text.rfind(header, 0) != 0) return false;
  std::size_t at = header.size();
  // The rest of the text must be exactly the footer to end the loop, so anything after the footer
  // makes the parse fail.
  while (text.compare(at, std::string::npos, footer) != 0) {
    if (text.compare(at, 10, "<KivData><") != 0) return false;
    const auto name_end = text.find('>', at + 10);
    if (name_end == std::string::npos) return false;
    RecordField f;
    f.name = text.substr(at + 10, name_end - at - 10);
    // The value runs to the first closing tag of its own name followed by </KivData>, so it may
    // contain other markup or angle brackets.
    const std::string closer = "</" + f.name + "></KivData>";
    const auto value_end = text.find(closer, name_end + 1);
    if (value_end == std::string::npos) return false;
    f.value = text.substr(name_end + 1, value_end - name_end - 1);
    // Nothing in the text marks the end of a row: a new one starts when the first column of the
    // first row comes round again. Id, Name, Id, Name gives two rows of two fields.
    if (rows.empty() || (!rows.back().empty() && rows.front().front().name == f.name)) rows.emplace_back();
    rows.back().push_back(std::move(f));
    at = value_end + closer.size();
  }
  return true;
}

Comparison CompareResponses(const HttpMessage& expected, const HttpMessage& actual, const CompareOptions& options,
                            const std::function<bool(const std::string&)>& also_noise) {
  Comparison result;
  auto& diffs = result.differences;
  // Status and header paths contain no slash, so to NoisePaths each is a single step. They are
  // added without regard to max_differences.
  auto add = [&](std::string path, std::string what, std::string e, std::string a) {
    const bool noise = options.noise.Matches(path) || (also_noise && also_noise(path));
    diffs.push_back({std::move(path), std::move(what), std::move(e), std::move(a), noise});
  };
  bool exact_headers = true;
  if (expected.status != actual.status)
    add("(status)", "status code", std::to_string(expected.status), std::to_string(actual.status));
  if (!Ignored("Content-Type", options)) {
    const std::string e = expected.Header("Content-Type"), a = actual.Header("Content-Type");
    // Remembers a Content-Type that differs in spelling alone: it gives no difference, but keeps
    // the verdict from being identical.
    exact_headers = e == a;
    if (NormalContentType(e) != NormalContentType(a)) add("(header Content-Type)", "content type", e, a);
  }
  std::set<std::string> names;
  // Names are lowered so that ETag and etag are one entry, and each header is compared once though
  // both answers have it.
  for (const auto* m : {&expected, &actual})
    for (const auto& [n, v] : m->headers)
      if (!Ignored(n, options) && strcasecmp(n.c_str(), "Content-Type") != 0) names.insert(Lower(n));
  for (const auto& n : names) {
    const std::string e = expected.Header(n), a = actual.Header(n);
    if (e != a) add("(header " + n + ")", "header " + n, e, a);
  }

  // Equal bodies are not parsed at all, so two identical answers that are not XML pass without a
  // difference.
  if (expected.body != actual.body) {
    try {
      const xml::Document de = xml::Parse(expected.body, kDocumentLimits);
      const xml::Document da = xml::Parse(actual.body, kDocumentLimits);
      // Lands in the last handler below, which compares the bodies as bytes.
      if (!de.Root() || !da.Root()) throw xml::EXmlParseError("no document element");
      TreeComparer(de, da, options, also_noise, diffs).Run();
    } catch (const ECompareTimeLimit& e) {
      // This handler and the next must stand before the one for Exception, which would otherwise
      // take a timeout for a body that is not XML.
      result.not_compared = "not compared: " + e.message();
    } catch (const xml::EXmlLimitError& e) {  // XML, but more than can be held as a tree
      result.not_compared = "not compared: an answer is too large to read as XML (" + e.message() + ")";
    } catch (const Exception& e) {  // either side is not XML
      // A difference in bytes is no node's: no noise path covers it.
      const std::size_t at = FirstDifference(expected.body, actual.body);
      diffs.push_back({kBodyPath, "body differs at byte " + std::to_string(at + 1) + " and is not XML to compare (" +
                       e.message().substr(0, e.message().find('\r')) + ")", Shown(expected.body, at),
                       Shown(actual.body, at), false});
    }
  }
  // An unfinished comparison is an error whatever was found up to then; the differences already
  // collected stay in the result.
  if (!result.not_compared.empty()) {
    result.verdict = Verdict::kError;
    return result;
  }

  // One difference that is not noise decides the verdict. With none at all, bodies or a
  // Content-Type that differ in their bytes make the answers equivalent instead of identical.
  const bool real = std::any_of(diffs.begin(), diffs.end(), [](const Difference& d) { return !d.noise; });
  if (real) result.verdict = Verdict::kDifferent;
  else if (!diffs.empty()) result.verdict = Verdict::kNoise;
  else if (expected.body != actual.body || !exact_headers) result.verdict = Verdict::kEquivalent;
  else result.verdict = Verdict::kIdentical;
  return result;
}

}  // namespace kiv::compare
