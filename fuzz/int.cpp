// The integer parameter rule, against a reference that reads the whole text
// first and only then computes the value, in 128 bits.
#include <cstdint>
#include <limits>
#include <string>

#include "http/params.h"
#include "http/request.h"
#include "support.h"

using zel::fuzz::digitValue;
using zel::fuzz::show;

namespace {

// Optional sign; "0x", "0o", "0b" or a bare leading "0" choose the base; an
// underscore must stand between two digits, where the prefix counts as one;
// anything unreadable is 0 and values beyond 32 bits give the nearest bound.
std::int32_t reference(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  unsigned base = 10;
  bool afterDigit = false;  // the prefix counts as a digit for the underscore rule
  if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    base = 16, s.remove_prefix(2), afterDigit = true;
  } else if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'o') {
    base = 8, s.remove_prefix(2), afterDigit = true;
  } else if (s.size() >= 3 && s[0] == '0' && (s[1] | 0x20) == 'b') {
    base = 2, s.remove_prefix(2), afterDigit = true;
  } else if (s[0] == '0') {
    base = 8, s.remove_prefix(1), afterDigit = true;
  }
  unsigned __int128 v = 0;
  constexpr unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
  for (char c : s) {
    if (c == '_') {
      if (!afterDigit) return 0;
      afterDigit = false;
      continue;
    }
    auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return 0;
    afterDigit = true;
    v = v * base + d;
    if (v > big) v = big;  // far beyond either bound, and far from overflowing
  }
  if (!afterDigit) return 0;
  const __int128 signedV = neg ? -static_cast<__int128>(v) : static_cast<__int128>(v);
  if (signedV > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (signedV < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(signedV);
}

std::string escapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  const auto want = reference(s);
  const auto got = zel::http::parseInt32(s);
  CHECK(got == want, "parseInt32(" + show(s) + ") = " + std::to_string(got) + ", want " + std::to_string(want));

  // As a request sees it: the first value of the parameter, however it was escaped.
  const std::string query = "n=" + escapeAll(s) + "&n=7&m=1";
  zel::http::Request req("GET", "/x?" + query, "/x", query, "127.0.0.1:1", {}, nullptr);
  CHECK(zel::http::getUIN32(req, "n") == want, "getUIN32 of " + show(s));
  CHECK(zel::http::getUIN32(req, "absent") == 0, "absent parameter");
  return 0;
}
