/*
 * Works on paths as text only, without touching the file system. cleanPath collapses repeated
 * slashes, "." and "..". joinPath glues its non-empty parts with "/" and then cleans the result,
 * and isWithin and baseName compare or split that text.
 */
#include "core/paths.h"

#include <vector>

namespace zel {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." removes only a real element. Once only leading ".." remain, a relative path keeps one
      // more, so "a/../../b" gives "../b", and a rooted path drops it, so "/../b" gives "/b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string s;
  for (auto el : {a, b}) {
    if (el.empty()) continue;
    if (!s.empty()) s += '/';
    s += el;
  }
  return s.empty() ? "" : cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  std::string s;
  for (auto el : {a, b, c}) {
    if (el.empty()) continue;
    if (!s.empty()) s += '/';
    s += el;
  }
  return s.empty() ? "" : cleanPath(s);
}

bool isWithin(std::string_view p, std::string_view dir) {
  if (p == dir) return true;
  // The root contains every absolute path.
  if (dir == "/") return !p.empty() && p.front() == '/';
  // Requiring '/' after the prefix keeps "/ab" from counting as within "/a".
  return p.size() > dir.size() && p.substr(0, dir.size()) == dir && p[dir.size()] == '/';
}

std::string baseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

}  // namespace zel
