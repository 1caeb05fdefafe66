/*
 * Decodes what a handler reads from a request: percent escapes and query pairs, case-insensitive
 * header lookup, and the body. readBody enforces the limit set by limitBody, and readAll and the
 * Limited reader from body() both go through it, so every route to the body sees the same limit
 * and error.
 */
#include "http/request.h"

#include <strings.h>

#include <algorithm>

namespace zel::http {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow: for "%4" at the end, i + 2 equals the size and decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // For "%2B", h = 2 and l = 11 give 43, the plus byte; it is added as is, so with plusIsSpace
      // "a+b%2B" decodes to "a b+".
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  return out;
}


Query::Query(std::string_view raw) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // A semicolon is no longer a separator; such a pair is malformed and skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    // A pair without "=" gets an empty value, so "flag" is stored as ("flag", "").
    auto v = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // A bad escape in either the key or the value drops the whole pair.
    if (!k || !v) continue;
    pairs_.emplace_back(std::move(*k), std::move(*v));
  }
}

std::string Query::get(std::string_view name) const {
  for (auto& [k, v] : pairs_)
    if (k == name) return v;
  return "";
}

std::vector<std::string> Query::all(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : pairs_)
    if (k == name) out.push_back(v);
  return out;
}

bool Query::has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](auto& p) { return p.first == name; });
}

// query_ is built from the member rawQuery_, not the moved-from parameter; this relies on
// rawQuery_ being declared before query_.
Request::Request(std::string method, std::string target, std::string path, std::string rawQuery,
                 std::string remote, std::vector<std::pair<std::string, std::string>> headers,
                 BodySource* body)
    : method_(std::move(method)),
      target_(std::move(target)),
      path_(std::move(path)),
      rawQuery_(std::move(rawQuery)),
      remote_(std::move(remote)),
      headers_(std::move(headers)),
      query_(rawQuery_),
      body_(body) {}

std::string Request::header(std::string_view name) const {
  for (auto& [k, v] : headers_)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

void Request::limitBody(std::uint64_t max) {
  limited_ = true;
  overLimit_ = false;
  remaining_ = max;
}

std::expected<std::size_t, std::string> Request::readBody(char* buf, std::size_t n) {
  // No body source, or a zero-length buffer, reads as the end of the body.
  if (!body_ || n == 0) return 0;
  if (!limited_) return body_->read(buf, n);
  if (overLimit_) return std::unexpected(std::string(kBodyTooLarge));
  // Ask for one byte more than allowed, so that a body that goes past the limit
  // is noticed exactly there. The bytes within the limit still count: they are
  // delivered, and the limit's error comes with the next read.
  std::size_t want = n;
  // With remaining_ = 10 and n = 16384, want is 11: if 11 bytes arrive, 10 are returned and
  // overLimit_ makes the next call fail.
  if (remaining_ < want) want = static_cast<std::size_t>(remaining_) + 1;
  auto got = body_->read(buf, want);
  if (!got) return got;
  if (*got <= remaining_) {
    remaining_ -= *got;
    return got;
  }
  overLimit_ = true;
  const auto within = static_cast<std::size_t>(remaining_);
  remaining_ = 0;
  if (within == 0) return std::unexpected(std::string(kBodyTooLarge));
  return within;
}

std::expected<std::string, std::string> Request::readAll(std::uint64_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto got = readBody(buf, sizeof buf);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    // max applies on top of any limitBody limit, and out never grows past it.
    if (out.size() + *got > max) return std::unexpected(std::string(kBodyTooLarge));
    out.append(buf, *got);
  }
}

BodySource& Request::body() { return limitedReader_; }

}  // namespace zel::http
