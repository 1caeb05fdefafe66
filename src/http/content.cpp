/*
 * Builds static-file replies from an in-memory byte view. serveContent sets Last-Modified, checks
 * the conditional headers in a fixed order and settles Content-Type. It then turns the Range
 * header into a 200, a 206 with one slice, a multipart 206 or a 416. The date helpers read the
 * three HTTP date forms with a small Scan cursor, and toTime checks the fields before converting
 * them as UTC. parseRange clips each range to the content size, and typeByExtension asks GIO's
 * content-type database about the extension alone.
 */
#include "http/content.h"

#include <gio/gio.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/files.h"
#include "http/reply.h"
#include "http/sniff.h"

namespace zel::http {

namespace {

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// The index found here becomes tm_mon directly, so the order must stay January to December.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Space and horizontal tab, and the line ends a header value cannot hold anyway.
std::string_view trimOWS(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A small cursor over a date text.
struct Scan {
  std::string_view s;
  bool ok = true;

  // Consumes t only as an exact prefix. Once any step has failed, ok stays false and every later
  // step fails too, so a parse can run all its steps and check ok once at the end.
  bool lit(std::string_view t) {
    if (ok && s.starts_with(t)) {
      s.remove_prefix(t.size());
      return true;
    }
    return ok = false;
  }
  // Exactly n digits, or (n = 0) one or two.
  int num(int n) {
    // Counts digits up to the limit without passing the end. With n = 2, "5x" reads one digit and
    // fails, while "123" reads "12" and leaves "3" for the next step.
    std::size_t len = 0;
    const std::size_t most = n ? n : 2;
    while (len < most && len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
    if (!ok || len == 0 || (n && len != static_cast<std::size_t>(n))) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (std::size_t i = 0; i < len; ++i) v = v * 10 + (s[i] - '0');
    s.remove_prefix(len);
    return v;
  }
  template <std::size_t N>
  int name(const std::string_view (&names)[N]) {
    for (std::size_t i = 0; ok && i < N; ++i)
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    ok = false;
    return 0;
  }
  void clock(std::tm& tm) {
    // The hour may have one digit, but minutes and seconds need two; toTime checks their ranges
    // later.
    tm.tm_hour = num(0);
    lit(":");
    tm.tm_min = num(2);
    lit(":");
    tm.tm_sec = num(2);
  }
};

std::optional<std::time_t> toTime(std::tm tm, bool ok) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!ok || tm.tm_mday < 1 || tm.tm_mday > kMonthDays[tm.tm_mon] || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return std::nullopt;
  const int year = tm.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) return std::nullopt;
  // timegm reads the fields as UTC, which matches the GMT of the header.
  return ::timegm(&tm);
}

// An entity tag ("…" or W/"…") at the front of s, and what follows it; "" when
// there is none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  // A weak tag keeps its "W/" in the returned text. Requiring start + 2 characters leaves room for
  // the opening quote and at least one more character.
  const std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Only a closing quote ends the tag; a control character, space or DEL before it makes the
    // whole tag invalid.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

enum class Cond { None, True, False };

// A list of entity tags, or "*". The content has no entity tag of its own, so
// only "*" can match. Gives True on "*", False for a list without it (a
// malformed tag ends the list).
Cond matchList(std::string_view list) {
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) break;
    // Empty list elements such as ",," are skipped.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::True;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    list = rest;
  }
  return Cond::False;
}

// The date condition of header for content modified at modtime: True when modtime
// (in whole seconds) is no later than the header's date.
Cond notLaterThan(const Request& req, const char* header, std::time_t modtime) {
  const std::string v = req.header(header);
  // With no header or an unknown modtime there is no condition, so the caller moves on to the next
  // precondition.
  if (v.empty() || modtime == 0) return Cond::None;
  const auto t = parseHTTPTime(v);
  if (!t) return Cond::None;
  return modtime <= *t ? Cond::True : Cond::False;
}

bool getOrHead(const Request& req) { return req.method() == "GET" || req.method() == "HEAD"; }

// An error reply of the static-file rules: plain text and a newline.
void contentError(Response& res, unsigned status, std::string_view text) {
  // Last-Modified was set at the start of serveContent, and an error body is not that content.
  res.removeHeader("Last-Modified");
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.send(status, std::string(text) + "\n");
}

void notModified(Response& res) {
  // Drops headers a caller may have set, since a 304 carries no body.
  res.removeHeader("Content-Type");
  res.removeHeader("Content-Length");
  res.send(304, "");
}

std::string contentRange(const ByteRange& r, std::int64_t size) {
  // The end is inclusive: start 7 and length 3 of a 10-byte content give "bytes 7-9/10".
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Whole decimal number as strconv.ParseInt reads it (an optional sign); nullopt
// on anything else or overflow.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // from_chars takes a leading minus but not a plus, so the plus is stripped here; "+" alone then
  // ends empty and fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters such as "12a" fail because the parse must reach the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string formatHTTPTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHTTPTime(std::string_view s) {
  // Each form starts a fresh cursor over the whole text. tm is shared, but each form writes every
  // field again before toTime reads it.
  std::tm tm{};
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    Scan c{s};
    c.name(kDays);
    c.lit(", ");
    tm.tm_mday = c.num(2);
    c.lit(" ");
    tm.tm_mon = c.name(kMonths);
    c.lit(" ");
    tm.tm_year = c.num(4) - 1900;
    c.lit(" ");
    c.clock(tm);
    c.lit(" GMT");
    // The text must be used up entirely, so trailing characters reject this form and the next one
    // is tried.
    if (c.ok && c.s.empty()) return toTime(tm, true);
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT (two-digit years from 69 are 19xx)
    Scan c{s};
    c.name(kLongDays);
    c.lit(", ");
    tm.tm_mday = c.num(2);
    c.lit("-");
    tm.tm_mon = c.name(kMonths);
    c.lit("-");
    const int yy = c.num(2);
    // tm_year counts from 1900, so "94" stays 94 (1994) and "05" becomes 105 (2005).
    tm.tm_year = yy >= 69 ? yy : yy + 100;
    c.lit(" ");
    c.clock(tm);
    c.lit(" ");
    // A zone abbreviation, taken as UTC.
    std::size_t n = 0;
    while (n < c.s.size() && c.s[n] >= 'A' && c.s[n] <= 'Z') ++n;
    // Three or more capital letters must end the text, such as "GMT" or "UTC"; no zone offset is
    // applied.
    if (c.ok && n >= 3 && n == c.s.size()) return toTime(tm, true);
  }
  {  // Sun Nov  6 08:49:37 1994
    Scan c{s};
    c.name(kDays);
    c.lit(" ");
    tm.tm_mon = c.name(kMonths);
    c.lit(" ");
    // lit(" ") took one space, and asctime pads a single-digit day with a second one, as in "Nov
    // 6".
    if (c.s.starts_with(" ")) c.s.remove_prefix(1);
    tm.tm_mday = c.num(0);
    c.lit(" ");
    c.clock(tm);
    c.lit(" ");
    tm.tm_year = c.num(4) - 1900;
    if (c.ok && c.s.empty()) return toTime(tm, true);
  }
  return std::nullopt;
}

std::string typeByExtension(std::string_view name) {
  const auto slash = name.rfind('/');
  // Only the part after the last slash counts, so a dot in a directory name is never taken as the
  // extension.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  // The guess is made from a made-up name with no data, so GIO judges by the extension alone:
  // "a.tar.gz" is asked about as "file.gz".
  const std::string file = "file" + std::string(base.substr(dot));
  gchar* guessed = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
  gchar* mime = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
  std::string type = mime ? mime : "";
  g_free(mime);
  g_free(guessed);
  // The generic binary type counts as no match, so serveContent falls back to sniffing the bytes.
  if (type == "application/octet-stream") return "";
  if (type.starts_with("text/")) type += "; charset=utf-8";
  return type;
}

std::optional<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size, bool* noOverlap) {
  // Cleared first, so a caller that reuses the flag never sees a stale true.
  if (noOverlap) *noOverlap = false;
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return std::nullopt;
  bool pastEnd = false;
  std::string_view rest = header.substr(prefix.size());
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view spec = trimOWS(rest.substr(0, comma));
    // Empty elements between commas are ignored, as in "bytes=0-1,,4-5".
    if (!spec.empty()) {
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const std::string_view first = trimOWS(spec.substr(0, dash)), last = trimOWS(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-n": the last n bytes. A suffix of zero bytes, or of an empty file,
        // selects nothing.
        if (last.empty() || last.front() == '-') return std::nullopt;
        const auto n = parseInt(last);
        if (!n || *n < 0) return std::nullopt;
        if (*n == 0 || size == 0) {
          pastEnd = true;
        } else {
          // For size 10, "-3" gives start 7 and length 3, while "-30" is capped to the whole
          // content: start 0, length 10.
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        const auto start = parseInt(first);
        if (!start || *start < 0) return std::nullopt;
        // A start at or past the end is not an error by itself; it only matters when no other
        // range overlaps. On 10 bytes, "bytes=12-,0-1" yields just 0-1.
        if (*start >= size) {
          pastEnd = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseInt(last);
            if (!end || r.start > *end) return std::nullopt;
            // The end is clipped to the last byte: for size 10, "2-20" gives length min(20, 9) - 2
            // + 1 = 8.
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The "failed to overlap" 416 applies only when no range at all lies inside the content.
  if (pastEnd && ranges.empty()) {
    if (noOverlap) *noOverlap = true;
    return std::nullopt;
  }
  return ranges;
}

void serveContent(const Request& req, Response& res, std::string_view name, std::time_t modtime,
                  std::string_view content) {
  // Set before the preconditions so that 304 and 412 replies carry it too.
  if (modtime != 0) res.setHeader("Last-Modified", formatHTTPTime(modtime));

  // Preconditions, in the order that HTTP gives them.
  Cond c = Cond::None;
  // matchList never returns None, so If-Unmodified-Since is looked at only when If-Match is
  // absent.
  if (const std::string im = req.header("If-Match"); !im.empty()) c = matchList(im);
  if (c == Cond::None) c = notLaterThan(req, "If-Unmodified-Since", modtime);
  if (c == Cond::False) {
    res.send(412, "");
    return;
  }
  // A present If-None-Match decides alone. If-Modified-Since is checked only when it is absent,
  // and only for GET and HEAD.
  if (const std::string inm = req.header("If-None-Match"); !inm.empty()) {
    if (matchList(inm) == Cond::True) {
      if (getOrHead(req)) {
        notModified(res);
      } else {
        res.send(412, "");
      }
      return;
    }
  } else if (getOrHead(req) && notLaterThan(req, "If-Modified-Since", modtime) == Cond::True) {
    notModified(res);
    return;
  }
  std::string rangeHeader = req.header("Range");
  if (!rangeHeader.empty() && getOrHead(req)) {
    // If-Range: an entity tag never matches ours (there is none); a date must be
    // the content's own, to the second.
    if (const std::string ir = req.header("If-Range"); !ir.empty()) {
      // A value that starts with an entity tag never matches. Otherwise it must parse as a date
      // equal to modtime, or the range is dropped and the whole content is served.
      const bool tag = !scanETag(ir).first.empty();
      const auto t = tag ? std::nullopt : parseHTTPTime(ir);
      if (tag || modtime == 0 || !t || *t != modtime) rangeHeader.clear();
    }
  }

  std::string type = res.header("Content-Type");
  if (type.empty()) {
    type = typeByExtension(name);
    // At most the first 512 bytes are sniffed, since substr clips to a shorter content.
    if (type.empty()) type = sniffContentType(content.substr(0, 512));
    res.setHeader("Content-Type", type);
  }

  const auto size = static_cast<std::int64_t>(content.size());
  bool noOverlap = false;
  auto ranges = parseRange(rangeHeader, size, &noOverlap);
  // On an empty file every range starts past the end; instead of a 416, the reply becomes a plain
  // 200 with an empty body.
  if (!ranges && noOverlap && size == 0) ranges.emplace();  // an empty file ignores ranges
  if (!ranges) {
    if (noOverlap) {
      res.setHeader("Content-Range", fmt::format("bytes */{}", size));
      contentError(res, 416, "invalid range: failed to overlap");
    } else {
      contentError(res, 416, "invalid range");
    }
    return;
  }
  std::int64_t total = 0;
  for (const auto& r : *ranges) total += r.length;
  // For example, size 100 with "bytes=0-99,0-99" asks for 200 bytes, so the reply falls back to
  // 200 with the whole content.
  if (total > size) ranges->clear();  // more than the whole: likely hostile, serve the whole

  unsigned status = 200;
  std::string body;
  std::string_view send = content;
  // With no ranges, status stays 200 and send is the whole content.
  if (ranges->size() == 1) {
    const auto& r = ranges->front();
    status = 206;
    res.setHeader("Content-Range", contentRange(r, size));
    send = content.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
  } else if (ranges->size() > 1) {
    status = 206;
    // The boundary joins three randomSuffix calls. Each part gets its own Content-Range and the
    // content's type, while the reply's Content-Type switches to multipart.
    const std::string boundary = randomSuffix() + randomSuffix() + randomSuffix();
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const auto& r = (*ranges)[i];
      // Every part but the first starts with CRLF, so each delimiter begins on its own line after
      // the previous part's bytes.
      body += fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i ? "\r\n" : "", boundary,
                          contentRange(r, size), type);
      body.append(content.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
    }
    body += fmt::format("\r\n--{}--\r\n", boundary);
    res.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    send = body;
  }
  res.setHeader("Accept-Ranges", "bytes");
  // The length counts the bytes actually sent: the single slice, the multipart body or the whole
  // content.
  res.setHeader("Content-Length", std::to_string(send.size()));
  res.send(status, send);
}

}  // namespace zel::http
