// The relay's own HTML pages: the application listing and the error pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::relay {

struct ListedApp {
  std::string prog_id;
  std::string file_name;        // registered (or announced) executable
  bool registered = false;
  std::vector<int> ports;       // running instances
};

// The page at "/": one row per application with its file, state and link.
std::string ListingPage(const std::vector<ListedApp>& apps, std::string_view note = {});

// A short page "<code> <reason>" with a sentence saying what happened.
std::string ErrorPage(int status, std::string_view reason, std::string_view message);

// Percent-encodes everything but unreserved characters, for one path segment of a link.
std::string EncodePathSegment(std::string_view segment);

}  // namespace kiv::relay
