/*
 * Cuts a MIME multipart/related body into its parts and returns a copy of the root part's content.
 * The content type steers this: its boundary parameter gives the delimiter that separates the
 * parts, and its start parameter, if present, picks one by Content-ID. Until that copy is made the
 * parts are only views into the caller's body, so the body must outlive the search. A package that
 * cannot be read ends in EMimeError.
 */
#include "soap/mime.h"

#include <vector>

#include "platform/text.h"

namespace kiv::soap {
namespace {

// Quotes are removed only as a pair. The size test keeps a lone quote character from counting as
// both the opening and the closing one.
std::string_view Unquote(std::string_view s) {
  s = text::Trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// The value of a parameter of a header value ("type; name=value; ..."), case-blind name.
std::string Parameter(std::string_view header, std::string_view name) {
  // The search starts at the first semicolon, so the media type before it is never taken for a
  // parameter.
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = header.find(';', pos + 1);
    std::string_view item = header.substr(pos + 1, next == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : next - pos - 1);
    // Only the first equals sign separates name from value, so boundary="a=b" gives a=b.
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && text::EqualsIgnoreAsciiCase(text::Trim(item.substr(0, eq)), name))
      return std::string(Unquote(item.substr(eq + 1)));
    pos = next;
  }
  // A missing parameter and one with an empty value look the same to the caller, which treats both
  // as absent.
  return "";
}

struct Part {
  std::string content_id;
  std::string_view body;
};

// Splits one part (the text between two delimiter lines) into its header fields and body.
Part ReadPart(std::string_view raw) {
  // The rest of the delimiter line.
  std::size_t line_end = raw.find('\n');
  raw = line_end == std::string_view::npos ? std::string_view() : raw.substr(line_end + 1);
  Part part;
  while (true) {
    std::size_t nl = raw.find('\n');
    if (nl == std::string_view::npos) throw EMimeError("MIME part without a header end");
    std::string_view line = text::Trim(raw.substr(0, nl));
    // The line is dropped before the blank test, so after the loop raw starts exactly at the body.
    raw.remove_prefix(nl + 1);
    if (line.empty()) break;  // the blank line before the body
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        text::EqualsIgnoreAsciiCase(text::Trim(line.substr(0, colon)), "Content-ID"))
      part.content_id = std::string(text::Trim(line.substr(colon + 1)));
  }
  part.body = raw;
  return part;
}

}  // namespace

// A prefix test, because parameters such as the boundary follow the type in the same value.
bool IsMimePackage(std::string_view content_type) {
  return text::StartsWith(content_type, "multipart/related");
}

std::string RootPartOfPackage(std::string_view content_type, std::string_view body) {
  std::string boundary = Parameter(content_type, "boundary");
  if (boundary.empty()) throw EMimeError("The multipart/related request has no boundary");
  std::string delimiter = "--" + boundary;
  std::vector<Part> parts;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    // With boundary x, "--x" opens a part and "--x--" ends the package; whatever follows the end
    // is not read.
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    std::size_t next = body.find(delimiter, pos);
    if (next == std::string_view::npos) break;
    std::string_view raw = body.substr(pos, next - pos);
    // The line break before a delimiter belongs to the delimiter.
    if (raw.size() >= 2 && raw.substr(raw.size() - 2) == "\r\n") raw.remove_suffix(2);
    else if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
    parts.push_back(ReadPart(raw));
    pos = next;
  }
  if (parts.empty()) throw EMimeError("The multipart/related request holds no part");
  std::string start = Parameter(content_type, "start");
  // The comparison is exact, angle brackets included: a start of <a> matches only a Content-ID of
  // <a>. A start that matches no part is an error and does not fall back to the first part.
  if (!start.empty()) {
    for (const Part& p : parts)
      if (p.content_id == start) return std::string(p.body);
    throw EMimeError("The multipart/related request has no part with Content-ID " + start);
  }
  return std::string(parts.front().body);
}

}  // namespace kiv::soap
