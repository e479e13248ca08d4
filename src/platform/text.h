// Text helpers used at the edges of the process. Inside, text is UTF-8 std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::text {

// UTF-8 <-> UTF-16. Invalid input (bad sequences, lone surrogates) becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Utf16ToUtf8 appended to `out`, which keeps its capacity.
void AppendUtf16AsUtf8(std::string& out, std::u16string_view utf16);

// UTF-8 <-> the system ANSI code page (Windows-1252). A character the code page cannot
// hold becomes "?".
std::string Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi);

// UTF-8 -> 7-bit ASCII; every character outside ASCII becomes one "?".
std::string Utf8ToAscii(std::string_view utf8);

// Number of characters (code points) in UTF-8 text, and its first `count` characters.
std::size_t Utf8Length(std::string_view utf8);
std::string_view Utf8Prefix(std::string_view utf8, std::size_t count);
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view bytes);

// ASCII-only case folding and comparison (other bytes compare as they are).
std::string LowerAscii(std::string_view s);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);

// Escapes for inserting text into HTML (XML character data: xml::EscapeText).
std::string HtmlEscape(std::string_view s);  // & < > " '

// Whitespace sets for Trim, by what the text is.
// Blanks and tabs: the optional whitespace around HTTP list items and parameters.
inline constexpr std::string_view kBlanks = " \t";
// Blanks, tabs and the carriage return that a line split at LF keeps from CR LF: lines of
// settings files, of HTTP and MIME header blocks.
inline constexpr std::string_view kLineBlanks = " \t\r";
// XML's whitespace: the text content of an element read as a value.
inline constexpr std::string_view kXmlSpace = " \t\r\n";

// `s` without the characters of `blanks` at either end.
std::string_view Trim(std::string_view s, std::string_view blanks = kLineBlanks);

// Decodes URL encoding: "+" is a space, "%" and two hex digits one byte.
std::string UrlDecode(std::string_view s);

// Decimal text -> int, or `fallback` when the text is empty or not a whole number.
long long ParseInteger(std::string_view s, long long fallback);

}  // namespace kiv::text
