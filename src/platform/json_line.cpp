/*
 * Builds a JSON object as text in one growing string: each Add writes the key, with a comma before
 * it when needed, then the value, and Finish closes the brace. Keys and string values share one
 * escaping routine, which checks non-ASCII bytes against the UTF-8 rules.
 */
#include "platform/json_line.h"

#include <cstdio>
#include <utility>

namespace kiv {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Read without a length check, so `s` must not be empty; the caller's loop condition ensures
  // that.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out: they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view value) {
  out += '"';
  while (!value.empty()) {
    const char c = value.front();
    const auto u = static_cast<unsigned char>(c);
    std::size_t n = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else if (u < 0x80) {
      out += c;
    } else if ((n = Utf8SequenceLength(value)) > 0) {
      out.append(value.data(), n);
    } else {
      out += "\\ufffd";  // one replacement per byte that starts no valid sequence
      // The failed check left 0 here, and removing no bytes would loop forever. The bytes E2 82 41
      // give two replacements, then A.
      n = 1;
    }
    value.remove_prefix(n);
  }
  out += '"';
}

void JsonLine::Key(std::string_view key) {
  // A size of 1 means only the opening brace is there, so the first key gets no comma.
  if (text_.size() > 1) text_ += ',';
  AppendJsonString(text_, key);
  text_ += ':';
}

JsonLine& JsonLine::Add(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(text_, value);
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, std::int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::AddMilliseconds(std::string_view key, double ms) {
  Key(key);
  char number[32];
  // A negative duration is written as 0.000.
  std::snprintf(number, sizeof number, "%.3f", ms < 0 ? 0.0 : ms);
  text_ += number;
  return *this;
}

JsonLine& JsonLine::Add(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

std::string JsonLine::Finish() {
  text_ += '}';
  // The opening brace comes only from the constructor, so another object needs a new JsonLine.
  return std::exchange(text_, std::string());
}

}  // namespace kiv
