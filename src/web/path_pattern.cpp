#include "web/path_pattern.h"

#include <vector>

namespace kiv::web {
namespace {

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Tries to match the set that starts at pattern[p] == '['. On success returns true,
// sets `matched` and moves `p` past the closing ']'.
bool MatchSet(std::string_view pattern, std::size_t& p, char c, bool& matched) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && pattern[i] == '!') {
    negate = true;
    ++i;
  }
  const std::size_t body = i;
  bool in_set = false;
  for (; i < pattern.size() && (pattern[i] != ']' || i == body); ++i) {
    char lo = pattern[i];
    char hi = lo;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      i += 2;
    }
    const char f = Fold(c);
    if ((f >= Fold(lo) && f <= Fold(hi)) || (c >= lo && c <= hi)) in_set = true;
  }
  if (i >= pattern.size()) return false;  // no closing bracket
  p = i + 1;
  matched = in_set != negate;
  return true;
}

}  // namespace

std::string EffectivePathPattern(std::string_view stored) {
  std::string pattern(stored);
  for (char& c : pattern) {
    if (c == '\\') c = '/';
  }
  if (pattern.empty() || pattern[0] != '/') pattern.insert(pattern.begin(), '/');
  return pattern;
}

bool MatchesPathPattern(std::string_view pattern, std::string_view path) {
  // Iterative matcher with backtracking to the most recent "*": linear in practice and
  // never recursive, so hostile paths cannot exhaust the stack.
  std::size_t p = 0, s = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (s < path.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_s = s;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++s;
        continue;
      }
      if (pc == '[') {
        std::size_t next = p;
        bool matched = false;
        if (MatchSet(pattern, next, path[s], matched)) {
          if (matched) {
            p = next;
            ++s;
            continue;
          }
        } else if (Fold(path[s]) == '[') {
          ++p;
          ++s;
          continue;
        }
      } else if (Fold(pc) == Fold(path[s])) {
        ++p;
        ++s;
        continue;
      }
    }
    if (star_p != std::string_view::npos) {
      p = star_p + 1;
      s = ++star_s;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kiv::web
