/*
 * Formats texts for log lines: quote() walks a string one UTF-8 sequence at a time through
 * decode() and escapes whatever isPrint() rejects, while trimSpace() uses decode() with isSpace()
 * from both ends. Bytes that are not valid UTF-8 are handled one at a time, so a bad byte never
 * swallows the valid text after it.
 */
#include "core/quote.h"

#include <glib.h>

#include <cstdio>

namespace zel {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or
// length 0 when the bytes there are not valid UTF-8.
std::pair<gunichar, size_t> decode(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length: 0xC3 >> 5 is 6, so two bytes. Continuation bytes
  // (0x80–0xBF) and 0xF8 and above give 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  gunichar u = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(len));
  // -1 marks invalid bytes and -2 an incomplete sequence; both count as not UTF-8.
  if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) return {0, 0};
  return {u, len};
}

bool isPrint(gunichar u) {
  // Space is a space separator but stays as it is; other separators such as U+00A0 are escaped.
  if (u == ' ') return true;
  switch (g_unichar_type(u)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool isSpace(gunichar u) {
  switch (u) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      // Other code points below 0x100, such as 0x1C–0x1F, are not spaces here.
      if (u < 0x100) return false;
      auto t = g_unichar_type(u);
      return t == G_UNICODE_SPACE_SEPARATOR || t == G_UNICODE_LINE_SEPARATOR ||
             t == G_UNICODE_PARAGRAPH_SEPARATOR;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto [u, len] = decode(s, i);
    if (len == 0) {
      // Only the one bad byte is escaped; the next byte is tried afresh as a sequence start.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrint(u)) {
          // The original bytes are copied, not re-encoded.
          out.append(s.substr(i, len));
        } else if (u < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", u);
          out += buf;
        } else if (u < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", u);
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += quote(items[i]);
  }
  return out + "]";
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [u, len] = decode(s, b);
    if (len == 0 || !isSpace(u)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    auto [u, len] = decode(s, k);
    // A sequence that does not end exactly at e means stray bytes, so trimming stops there.
    if (len == 0 || k + len != e || !isSpace(u)) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace zel
