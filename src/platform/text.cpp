/*
 * Converts between UTF-8, UTF-16 and Windows-1252 and supplies small helpers for ASCII case,
 * trimming, HTML, URLs and integers. The conversions from UTF-8, the counting and the validation
 * all step through DecodeUtf8, so malformed input is treated alike and does not throw. AppendUtf8
 * is the matching writer. The functions share no mutable state; Utf8Prefix and Trim return views
 * into their argument, whose bytes must outlive the result.
 */
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace kiv::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8 at `i`, advancing `i`. Malformed input yields
// U+FFFD and consumes one byte, so decoding always makes progress.
char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  // The lead byte gives the number of continuation bytes and the top bits. E2 82 AC starts with 2,
  // then grows to 0x82 and 0x20AC, the euro sign.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    // A continuation byte without a lead, or a byte from F8 up, cannot start a sequence.
    ++i;
    return kReplacement;
  }
  // The sequence is cut off by the end of input. Since one byte is consumed, E2 82 at the end
  // yields two replacements.
  if (i + extra >= s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, such as C0 80 for zero, values above the Unicode range, and
  // surrogates, which belong to UTF-16 alone.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

// Does not check for surrogates; AppendUtf16AsUtf8 replaces unpaired ones before calling.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Windows-1252 bytes 0x80..0x9F; the five unassigned bytes map to the C1 controls.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// ASCII and A0 to FF have the same numbers in Unicode. Others are searched in the table, where the
// index gives the byte: U+2022 is at 21, so it becomes 0x95. What is not found, U+FFFD included,
// becomes a question mark.
char AnsiByteFor(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (std::size_t k = 0; k < kCp1252High.size(); ++k) {
    if (kCp1252High[k] == cp) return static_cast<char>(0x80 + k);
  }
  return '?';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, as no UTF-8 byte produces more than one UTF-16 unit.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = DecodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      // Splits the 20 bits left into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  AppendUtf16AsUtf8(out, utf16);
  return out;
}

void AppendUtf16AsUtf8(std::string& out, std::u16string_view utf16) {
  out.reserve(out.size() + utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // A high surrogate counts only with a low one right after it; the pair is joined and both
    // units are consumed. A lone half becomes U+FFFD in the next branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
}

std::string Utf8ToAnsi(std::string_view utf8) {
  // ASCII, as a header block mostly is, stands as it is.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out += AnsiByteFor(DecodeUtf8(utf8, i));
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) {
    const auto b = static_cast<unsigned char>(c);
    // Only 80 to 9F need the table; the other bytes already equal their code points.
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

std::string Utf8ToAscii(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = DecodeUtf8(utf8, i);
    out += cp < 0x80 ? static_cast<char>(cp) : '?';
  }
  return out;
}

// Counts code points, not bytes or visible characters; each malformed byte counts as one.
std::size_t Utf8Length(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) DecodeUtf8(utf8, i);
  return n;
}

// Cuts between code points, so no valid sequence is split; a count beyond the length returns the
// whole text.
std::string_view Utf8Prefix(std::string_view utf8, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < utf8.size(); ++n) DecodeUtf8(utf8, i);
  return utf8.substr(0, i);
}

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t at = i;
    if (DecodeUtf8(bytes, i) == kReplacement) {
      // A literal U+FFFD is three bytes; a decoding failure consumes one.
      if (i - at != 3) return false;
    }
  }
  return true;
}

// Changes A to Z only and ignores the locale, so the bytes of non-ASCII UTF-8 characters stay
// intact.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares without building lowered copies. Letters outside ASCII must match byte for byte.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length, so a text shorter than the prefix compares unequal instead of
  // throwing.
  return s.substr(0, prefix.size()) == prefix;
}

// Covers both quote characters, so the result also fits inside a quoted attribute. Text that is
// already escaped gets escaped a second time.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view Trim(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  // A text of blanks alone has no first character to keep and gives an empty view.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Each input character is looked at once and output is not decoded again: %2541 becomes %41, and
// %2B gives a plus sign, not a space. A percent sign without two hex digits after it stays as it
// is. The result may hold arbitrary bytes, so it need not be valid UTF-8.
std::string UrlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

long long ParseInteger(std::string_view s, long long fallback) {
  long long v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // from_chars does not accept a leading plus, so it is skipped here.
  if (first != last && *first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, v);
  // The whole text must be consumed, so 80x gives the fallback, as do empty text and a number too
  // large for long long.
  if (s.empty() || ec != std::errc() || p != last) return fallback;
  return v;
}

}  // namespace kiv::text
