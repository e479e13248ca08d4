/*
 * Builds whole HTML pages as strings, with one style shared by the listing and the error pages.
 * Text from the caller is HTML-escaped where it enters the markup, and a ProgID in a link is
 * percent-encoded before that, because the two steps serve different syntaxes: the URL path and
 * the HTML around it.
 */
#include "relay/pages.h"

#include <cctype>

#include "platform/text.h"

namespace kiv::relay {
namespace {

const char* const kStyle =
    "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
    "td,th{border:1px solid #ccc;padding:.3em .6em;text-align:left}</style>";

}  // namespace

std::string EncodePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is not allowed in isalnum and would make c >> 4 a negative
  // index.
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first: a space (0x20) becomes "%20", and "/" (0x2F) becomes "%2F", so it
      // cannot split the segment.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ListingPage(const std::vector<ListedApp>& apps, std::string_view note) {
  using text::HtmlEscape;
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>kivrelay</title>";
  page += kStyle;
  page += "</head><body>\n<h1>Applications</h1>\n";
  if (!note.empty()) page += "<p>" + HtmlEscape(note) + "</p>\n";
  if (apps.empty()) {
    page += "<p>No application is registered or running.</p>\n";
  } else {
    page += "<table>\n<tr><th>ProgID</th><th>File</th><th>State</th><th>Link</th></tr>\n";
    for (const ListedApp& app : apps) {
      std::string state;
      if (app.ports.empty()) {
        state = "not running";
      } else {
        state = "running on port";
        // Two ports read as "running on ports 8001, 8002".
        if (app.ports.size() > 1) state += "s";
        for (std::size_t i = 0; i < app.ports.size(); ++i) {
          state += (i == 0 ? " " : ", ") + std::to_string(app.ports[i]);
        }
      }
      if (!app.registered) state += " (not registered)";
      // The closing slash makes relative links in the application's pages resolve below its own
      // ProgID.
      const std::string href = "/" + EncodePathSegment(app.prog_id) + "/";
      page += "<tr><td>" + HtmlEscape(app.prog_id) + "</td><td>" + HtmlEscape(app.file_name) +
              "</td><td>" + HtmlEscape(state) + "</td><td><a href=\"" + HtmlEscape(href) + "\">" +
              HtmlEscape(href) + "</a></td></tr>\n";
    }
    page += "</table>\n";
  }
  page += "</body></html>\n";
  return page;
}

std::string ErrorPage(int status, std::string_view reason, std::string_view message) {
  using text::HtmlEscape;
  const std::string title = std::to_string(status) + " " + std::string(reason);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title>" + kStyle + "</head><body>\n<h1>" + HtmlEscape(title) + "</h1>\n<p>" +
         HtmlEscape(message) + "</p>\n<p><a href=\"/\">Applications</a></p>\n</body></html>\n";
}

}  // namespace kiv::relay
