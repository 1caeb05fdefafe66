// Quoting for log lines: the result is a Go string literal, as strconv.Quote
// writes one, and reading it back gives the original bytes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/quote.h"
#include "support.h"

using zel::fuzz::appendUTF8;
using zel::fuzz::show;

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// A double-quoted Go literal as Go reads it (strconv.Unquote); nullopt when Go
// would refuse it. Stricter in one way: raw control characters are refused too,
// since a quoted text must print as one clean line.
std::optional<std::string> goUnquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  auto hex = [&](std::size_t at, std::size_t n) -> std::optional<std::uint32_t> {
    if (at + n > q.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      int d = zel::fuzz::digitValue(q[k]);
      if (d >= 16) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  };
  for (std::size_t i = 0; i < q.size();) {
    auto c = static_cast<unsigned char>(q[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      auto n = utf8Len(q, i);
      if (n == 0) return std::nullopt;
      out.append(q.substr(i, n));
      i += n;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case 'x': {
        auto v = hex(i, 2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        i += 2;
        continue;
      }
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        auto v = hex(i, n);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        appendUTF8(out, *v);
        i += n;
        continue;
      }
      default:
        if (e >= '0' && e <= '7') {
          if (i + 2 > q.size()) return std::nullopt;
          unsigned v = static_cast<unsigned>(e - '0');
          for (std::size_t k = i; k < i + 2; ++k) {
            if (q[k] < '0' || q[k] > '7') return std::nullopt;
            v = v * 8 + static_cast<unsigned>(q[k] - '0');
          }
          if (v > 255) return std::nullopt;
          out += static_cast<char>(v);
          i += 2;
          continue;
        }
        return std::nullopt;
    }
  }
  return out;
}

std::string asciiTrim(std::string_view s) {
  const std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  const auto q = zel::quote(s);
  const auto back = goUnquote(q);
  CHECK(back.has_value(), "quote(" + show(s) + ") = " + show(q) + " is no Go literal");
  CHECK(*back == s, "quote(" + show(s) + ") = " + show(q) + " reads back as " + show(*back));

  // Lists are the quoted items in brackets, one space apart.
  std::vector<std::string> items;
  std::string want = "[";
  for (std::size_t at = 0; at <= s.size();) {
    auto end = std::min(s.find('\n', at), s.size());
    items.push_back(s.substr(at, end - at));
    want += (items.size() > 1 ? " " : "") + zel::quote(items.back());
    at = end + 1;
  }
  CHECK(zel::quoteList(items) == want + "]", "quoteList of the lines of " + show(s));

  // Trimming: idempotent, blind to added white space, plain ASCII trimming on ASCII.
  const auto t = zel::trimSpace(s);
  CHECK(zel::trimSpace(t) == t, "trimSpace not idempotent on " + show(s));
  CHECK(zel::trimSpace(" \u3000\t" + s + "\u00a0\n ") == t, "added white space kept: " + show(s));
  CHECK(s.find(t) != std::string::npos, "trimSpace(" + show(s) + ") = " + show(t) + " is no part of it");
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    CHECK(t == asciiTrim(s), "trimSpace(" + show(s) + ") = " + show(t));
  return 0;
}
