/*
 * Copies an XML envelope while replacing the content of named elements and the values of named
 * attributes with a mark, and shortens long text for the log. It scans the raw text without
 * building a tree, so malformed input is still carried through to the end. Redactor works in two
 * passes: the first collects the ids that named elements point to, and the second writes the
 * output and also hides the elements carrying those ids.
 */
#include "xml/envelope_redaction.h"

#include <algorithm>
#include <set>

namespace kiv::xml {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops the namespace prefix: "soap:Body" gives "Body", and a name without a colon is returned
// whole.
std::string_view LocalName(std::string_view qname) {
  const std::size_t colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// One start tag or empty-element tag, from "<" to ">".
struct Tag {
  std::string_view name;
  std::size_t end = 0;  // just after ">"; npos when the tag is not closed
  bool empty = false;   // "/>"
  struct Attribute {
    std::string_view name;
    std::size_t value_begin = 0, value_end = 0;  // positions of the value, quotes excluded
  };
  std::vector<Attribute> attributes;
};

// The names in the result are views into `s` and the value positions count from its start, so `s`
// must outlive the tag. A ">" inside a quoted value does not end the tag, because the value is
// skipped up to its own quote character.
Tag ReadTag(std::string_view s, std::size_t at) {
  Tag tag;
  std::size_t i = at + 1;
  const std::size_t name_begin = i;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  tag.name = s.substr(name_begin, i - name_begin);
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    if (s[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '>') {
      tag.empty = true;
      tag.end = i + 2;
      return tag;
    }
    const std::size_t attribute_begin = i;
    while (i < s.size() && !IsSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
    Tag::Attribute attribute{s.substr(attribute_begin, i - attribute_begin)};
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && IsSpace(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        attribute.value_begin = i;
        while (i < s.size() && s[i] != quote) ++i;
        attribute.value_end = i;
        if (i < s.size()) ++i;
      }
    } else if (attribute.name.empty()) {
      // Without this step the loop would stay at the same character forever, as in "<a / b>".
      ++i;  // a stray "/" or the like
    }
    if (!attribute.name.empty()) tag.attributes.push_back(attribute);
  }
  tag.end = std::string_view::npos;
  return tag;
}

class Redactor {
 public:
  Redactor(std::string_view s, const RedactionRules& rules) : s_(s), rules_(rules) {}

  std::string Run() {
    // Must come first, since an element with an id may stand before the element that refers to it.
    CollectReferences();
    std::string out;
    out.reserve(s_.size());
    std::size_t i = 0;
    while (i < s_.size()) {
      if (s_[i] != '<') {
        const std::size_t next = std::min(s_.find('<', i), s_.size());
        AppendText(out, s_.substr(i, next - i));
        i = next;
      } else if (s_.compare(i, 9, "<![CDATA[") == 0) {
        const std::size_t close = s_.find("]]>", i);
        const std::size_t end = close == std::string_view::npos ? s_.size() : close + 3;
        // The section goes through AppendText with its markers, so a record list inside CDATA is
        // replaced too.
        AppendText(out, s_.substr(i, end - i));
        i = end;
      } else if (s_.compare(i, 2, "</") == 0 || s_.compare(i, 2, "<?") == 0 || s_.compare(i, 2, "<!") == 0) {
        const std::size_t close = s_.find('>', i);
        const std::size_t end = close == std::string_view::npos ? s_.size() : close + 1;
        out.append(s_.substr(i, end - i));
        i = end;
      } else {
        i = StartTag(out, i);
      }
    }
    return out;
  }

 private:
  // Compares the local name exactly, including case, so a rule applies under whatever prefix the
  // sender chose.
  bool Named(std::string_view qname) const {
    const std::string_view local = LocalName(qname);
    return std::find(rules_.names.begin(), rules_.names.end(), local) != rules_.names.end();
  }

  // The ids that redacted elements refer to with href="#id".
  void CollectReferences() {
    for (std::size_t i = s_.find('<'); i != std::string_view::npos; i = s_.find('<', i + 1)) {
      const Tag tag = ReadTag(s_, i);
      if (!Named(tag.name)) continue;
      for (const auto& a : tag.attributes) {
        const std::string_view value = s_.substr(a.value_begin, a.value_end - a.value_begin);
        // An attribute without a quoted value keeps both positions at 0 and reads as empty here.
        // The "#" is dropped, so "#7" is stored as "7" and matches id="7".
        if (LocalName(a.name) == "href" && !value.empty() && value.front() == '#') referenced_.emplace(value.substr(1));
      }
    }
  }

  bool Referenced(const Tag& tag) const {
    for (const auto& a : tag.attributes) {
      if (LocalName(a.name) == "id" &&
          referenced_.count(std::string(s_.substr(a.value_begin, a.value_end - a.value_begin))) > 0) {
        return true;
      }
    }
    return false;
  }

  void AppendText(std::string& out, std::string_view text) const {
    // One hit replaces the whole run of text, not just the part that mentions the list.
    if (rules_.record_lists && text.find("KivList") != std::string_view::npos) {
      out += kRecordListMark;
    } else {
      out += text;
    }
  }

  // Copies the tag at `at` (attribute values it names redacted) and, for a named element,
  // hides its content; returns where to go on.
  std::size_t StartTag(std::string& out, std::size_t at) {
    const Tag tag = ReadTag(s_, at);
    const std::size_t tag_end = tag.end == std::string_view::npos ? s_.size() : tag.end;
    // Marks how far the tag has been copied. With "pin" among the names, <u id="7" pin="42"> is
    // written as everything up to the opening quote of pin, then the mark, then the rest from the
    // closing quote.
    std::size_t copied = at;
    for (const auto& a : tag.attributes) {
      if (!Named(a.name) || a.value_end <= a.value_begin) continue;
      out.append(s_.substr(copied, a.value_begin - copied));
      out += kRedactedMark;
      copied = a.value_end;
    }
    out.append(s_.substr(copied, tag_end - copied));
    // An unclosed or empty-element tag has no content to hide. Otherwise the mark takes the place
    // of everything up to the matching end tag, nested elements included.
    if (tag.end == std::string_view::npos || tag.empty || !(Named(tag.name) || Referenced(tag))) return tag_end;
    out += kRedactedMark;
    const std::size_t close = MatchingEnd(tag.name, tag_end);
    return close;  // the end tag itself is copied as any other
  }

  // Where the end tag of the element `qname` whose content begins at `from` begins; the
  // end of the text when it has none.
  std::size_t MatchingEnd(std::string_view qname, std::size_t from) const {
    // Counts open elements of the same name. In <a><a>x</a>y</a> the inner start tag raises the
    // depth to 2, the first end tag lowers it to 1 and the second to 0, which is the one returned.
    // Names are compared with their prefix here.
    int depth = 1;
    for (std::size_t i = s_.find('<', from); i != std::string_view::npos; i = s_.find('<', i + 1)) {
      if (s_.compare(i, 2, "</") == 0) {
        std::size_t j = i + 2;
        while (j < s_.size() && !IsSpace(s_[j]) && s_[j] != '>') ++j;
        if (s_.substr(i + 2, j - i - 2) == qname && --depth == 0) return i;
      } else if (s_.compare(i, 9, "<![CDATA[") == 0) {
        const std::size_t close = s_.find("]]>", i);
        if (close == std::string_view::npos) break;
        // Jumps over the section so that text looking like tags inside it does not change the
        // depth.
        i = close;
      } else if (s_.compare(i, 2, "<?") != 0 && s_.compare(i, 2, "<!") != 0) {
        const Tag inner = ReadTag(s_, i);
        if (inner.name == qname && !inner.empty) ++depth;
      }
    }
    // With no matching end tag, the rest of the envelope stays hidden.
    return s_.size();
  }

  // The view and the rules are borrowed, so both must outlive the Redactor.
  std::string_view s_;
  const RedactionRules& rules_;
  std::set<std::string, std::less<>> referenced_;
};

}  // namespace

std::string RedactEnvelope(std::string_view envelope, const RedactionRules& rules) {
  return Redactor(envelope, rules).Run();
}

std::string BoundForLog(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The index is valid because the text is longer than the limit. With a limit of 5 and "abcd"
  // followed by a two-byte character, byte 5 is a continuation byte, so the cut moves back to 4
  // and the note reads "4 of 6 bytes". The note is added on top of the limit.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return std::string(text.substr(0, cut)) + "...[cut: " + std::to_string(cut) + " of " +
         std::to_string(text.size()) + " bytes]";
}

}  // namespace kiv::xml
