// Writing documents: escaping of text and attribute values, and the indented writer.
#include "xml/xml.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::xml {
namespace {

// The replacement of an ASCII character that cannot stand as it is, or null.
constexpr const char* EscapeOf(char c, bool attribute) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    case '"': return attribute ? "&quot;" : nullptr;
    case '\n': return attribute ? "&#10;" : nullptr;
    case '\t': return attribute ? "&#9;" : nullptr;
    default: return nullptr;
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The character at s[i]: how many bytes it takes, and whether XML 1.0 can carry it (any
// scalar value but the C0 controls other than TAB, LF, CR, and U+FFFE, U+FFFF). A byte
// that does not start well-formed UTF-8 counts as one character that cannot be carried.
struct CharAt {
  std::size_t length;
  bool allowed;
};
CharAt XmlCharAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {1, lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r'};
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  if (i + n > s.size() || b(1) < lo || b(1) > hi) return {1, false};
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return {1, false};
  }
  const bool nonchar = lead == 0xEF && b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF);
  return {n, !nonchar};
}

// What each byte below 0x80 becomes, in character data and in attribute values: itself
// (empty), an entity, or U+FFFD for the C0 controls XML 1.0 cannot carry; and in how many
// bytes (1 for itself).
struct AsciiEscapes {
  std::string_view text[128];
  std::string_view attribute[128];
  std::uint8_t text_size[128] = {};
  std::uint8_t attribute_size[128] = {};
  constexpr AsciiEscapes() {
    for (int c = 0; c < 128; ++c) {
      const char ch = static_cast<char>(c);
      const bool allowed = c >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r';
      const char* t = EscapeOf(ch, false);
      const char* a = EscapeOf(ch, true);
      text[c] = !allowed ? kReplacement : t ? std::string_view(t) : std::string_view();
      attribute[c] = !allowed ? kReplacement : a ? std::string_view(a) : std::string_view();
      text_size[c] = static_cast<std::uint8_t>(text[c].empty() ? 1 : text[c].size());
      attribute_size[c] = static_cast<std::uint8_t>(attribute[c].empty() ? 1 : attribute[c].size());
    }
  }
};
constexpr AsciiEscapes kAsciiEscapes;

// A slice of text escaped into a buffer of kMaxEscapedTextPerByte bytes per byte must fit:
// no ASCII byte grows more, and any other byte becomes at most U+FFFD (3 bytes).
constexpr bool TextEscapesFit() {
  for (const std::uint8_t size : kAsciiEscapes.text_size) {
    if (size > kMaxEscapedTextPerByte) return false;
  }
  return kReplacement.size() <= kMaxEscapedTextPerByte;
}
static_assert(TextEscapesFit());

// The escaped form of `s`: plain bytes as they stand, an entity for each markup character,
// U+FFFD for each character XML 1.0 cannot carry (it has no escape for them) and for each
// byte that is not part of well-formed UTF-8, so whatever a value holds, the document stays
// well-formed. Sizing and writing are two loops of their own, each a byte at a time with
// no call per byte: a record list text has markup to escape every few characters.
std::size_t EscapedSize(std::string_view s, bool attribute) {
  const std::uint8_t* ascii = attribute ? kAsciiEscapes.attribute_size : kAsciiEscapes.text_size;
  std::size_t size = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      size += ascii[byte];
      ++i;
      continue;
    }
    const CharAt ch = XmlCharAt(s, i);
    size += ch.allowed ? ch.length : kReplacement.size();
    i += ch.length;
  }
  return size;
}

// Writes the escaped form of `s` at `p`, which has room for EscapedSize(s) bytes.
char* WriteEscaped(char* p, std::string_view s, bool attribute) {
  const std::string_view* ascii = attribute ? kAsciiEscapes.attribute : kAsciiEscapes.text;
  const std::uint8_t* sizes = attribute ? kAsciiEscapes.attribute_size : kAsciiEscapes.text_size;
  const char* in = s.data();
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(in[i]);
    if (byte < 0x80) {
      if (sizes[byte] == 1) {
        *p++ = static_cast<char>(byte);
      } else {
        p = std::copy(ascii[byte].begin(), ascii[byte].end(), p);
      }
      ++i;
      continue;
    }
    const CharAt ch = XmlCharAt(s, i);
    if (ch.allowed) {
      p = std::copy_n(in + i, ch.length, p);
    } else {
      p = std::copy(kReplacement.begin(), kReplacement.end(), p);
    }
    i += ch.length;
  }
  return p;
}

// The length of the start of `s` that stands as it is: ASCII that needs no escape.
std::size_t PlainPrefix(std::string_view s, bool attribute) {
  const std::uint8_t* sizes = attribute ? kAsciiEscapes.attribute_size : kAsciiEscapes.text_size;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x80 || sizes[byte] != 1) break;
  }
  return i;
}

// Copies the start that needs no escape as it is (all of a value, mostly), then sizes the
// output for the rest once and writes into it: no growth, no call per piece.
void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  const std::size_t plain = PlainPrefix(s, attribute);
  out.append(s.substr(0, plain));
  if (plain == s.size()) return;
  s.remove_prefix(plain);
  const std::size_t at = out.size();
  out.resize(at + EscapedSize(s, attribute));
  WriteEscaped(out.data() + at, s, attribute);
}

}  // namespace

std::size_t EscapedTextSize(std::string_view text) { return EscapedSize(text, false); }

bool IsXmlSafe(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CharAt ch = XmlCharAt(text, i);
    if (!ch.allowed) return false;
    i += ch.length;
  }
  return true;
}

bool ReplaceNonXmlChars(std::string& text) {
  if (IsXmlSafe(text)) return false;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const CharAt ch = XmlCharAt(text, i);
    out += ch.allowed ? std::string_view(text).substr(i, ch.length) : kReplacement;
    i += ch.length;
  }
  text = std::move(out);
  return true;
}

std::size_t Utf8Boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  // Back over continuation bytes (at most three) to the start of the character.
  std::size_t p = pos;
  while (p > 0 && pos - p < 3 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  return (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 ? pos : p;
}

void AppendEscapedText(std::string& out, std::string_view text) {
  AppendEscaped(out, text, false);
}

char* WriteEscapedText(char* out, std::string_view text) { return WriteEscaped(out, text, false); }

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, true);
  return out;
}

Writer::Writer(std::string declaration) : out_(std::move(declaration)) { out_ += "\n"; }

void Writer::EndStartTag() {
  if (start_tag_open_) out_ += ">";
  start_tag_open_ = false;
}

void Writer::Indent() {
  if (!out_.empty() && out_.back() != '\n') out_ += "\n";
  out_.append(open_.size() * 2, ' ');
}

Writer& Writer::Open(std::string_view name) {
  EndStartTag();
  Indent();
  out_ += "<";
  out_ += name;
  open_.emplace_back(name);
  start_tag_open_ = true;
  last_was_text_ = false;
  return *this;
}

Writer& Writer::Attr(std::string_view name, std::string_view value) {
  out_ += " ";
  out_ += name;
  out_ += "=\"";
  AppendEscaped(out_, value, true);
  out_ += "\"";
  return *this;
}

Writer& Writer::Text(std::string_view text) {
  EndStartTag();
  AppendEscaped(out_, text, false);
  last_was_text_ = true;
  return *this;
}

Writer& Writer::Close() {
  std::string name = std::move(open_.back());
  open_.pop_back();
  if (start_tag_open_) {
    out_ += "/>";
    start_tag_open_ = false;
  } else {
    if (!last_was_text_) {
      out_ += "\n";
      out_.append(open_.size() * 2, ' ');
    }
    out_ += "</" + name + ">";
  }
  last_was_text_ = false;
  return *this;
}

std::string Writer::Finish() {
  while (!open_.empty()) Close();
  out_ += "\n";
  return std::move(out_);
}

}  // namespace kiv::xml
