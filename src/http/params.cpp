/*
 * Parses integer parameters: parseInt32 reads a sign, an optional base prefix and digits into a
 * saturating 64-bit magnitude, then clamps it to the int32 range, and underscore placement is
 * checked by underscoresOK only when an underscore was seen.
 */
#include "http/params.h"

#include <limits>

namespace zel::http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits (a base prefix counts as a digit).
bool underscoresOK(std::string_view s) {
  // saw records the previous character: '^' at the start, '0' a digit, '_' an underscore, '!'
  // anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_ff" passes, while "_1", "1__2" and "1_" fail.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore is rejected.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::int32_t parseInt32(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  unsigned base = 10;
  // A prefix needs at least one digit after it; otherwise the leading 0 marks octal, so "010" is
  // 8, "0" is 0, and "0x" fails on 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // Magnitude saturates just above the largest bound that matters.
  constexpr std::uint64_t cap = std::uint64_t{1} << 32;
  std::uint64_t v = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    char l = lower(c);
    if (l >= '0' && l <= '9') {
      d = static_cast<unsigned>(l - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return 0;
    }
    // Letters map to 10 through 35, so a digit outside the base, such as '9' in "09" or 'g' in
    // hex, makes the result 0.
    if (d >= base) return 0;
    // Once v reaches 2^32 it stops growing, yet later characters are still checked; v below 2^32
    // times 16 plus 15 cannot overflow 64 bits.
    if (v < cap) v = v * base + d;
  }
  if (underscores && !underscoresOK(s0)) return 0;
  if (neg) {
    // Any magnitude from 2^31 up gives the minimum, which "-2147483648" hits exactly.
    if (v >= std::uint64_t{1} << 31) return std::numeric_limits<std::int32_t>::min();
    return -static_cast<std::int32_t>(v);
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::int32_t getUIN32(const Request& req, std::string_view name) { return parseInt32(req.param(name)); }

}  // namespace zel::http
