/*
 * Parses media-type header values and streams multipart bodies through one fixed buffer.
 * parseMediaType splits a value into its type and parameters, decoding RFC 2231 extended values,
 * and multipartBoundary uses it to take the boundary from a Content-Type. MultipartReader tracks
 * the buffer with pos_ (next unread byte), end_ (end of buffered data) and contentEnd_ (end of
 * bytes already known to be part content). fill() compacts and refills the buffer, readLine() and
 * readHeaders() consume each part's head, and readPart() scans for the delimiter so content is
 * handed out without buffering a whole part. A part comes from nextPart(), which first drains
 * whatever of the previous part was left unread.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>

#include "core/paths.h"
#include "core/quote.h"

namespace zel::http {

namespace {

// Characters that, together with space and controls, cannot appear in a token.
constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

// Only printable ASCII counts; bytes at or above 0x7f and all controls end a token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && kTSpecials.find(c) == std::string_view::npos;
}

bool isLWSP(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips CR and LF as well as spaces and tabs, so values from header lines lose any leftover line
// ends.
std::string_view trimLWS(std::string_view s) {
  while (!s.empty() && (isLWSP(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (isLWSP(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Returns the longest token prefix and advances v past it; the result is empty when v does not
// start with a token character.
std::string_view consumeToken(std::string_view& v) {
  size_t i = 0;
  while (i < v.size() && isTokenChar(v[i])) ++i;
  auto t = v.substr(0, i);
  v.remove_prefix(i);
  return t;
}

// A token or a quoted string. A backslash escapes only the special characters,
// so that unquoted Windows paths in file names survive.
bool consumeValue(std::string_view& v, std::string& out) {
  if (v.empty()) return false;
  if (v.front() != '"') {
    auto t = consumeToken(v);
    if (t.empty()) return false;
    out = t;
    return true;
  }
  out.clear();
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    // For example "a\"b" gives a"b, while "C:\dir\x.txt" keeps both backslashes because 'd' and
    // 'x' are not special.
    if (c == '\\' && i + 1 < v.size() && kTSpecials.find(v[i + 1]) != std::string_view::npos) {
      out += v[i + 1];
      ++i;
      continue;
    }
    // A bare line break inside quotes makes the whole value invalid.
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;  // no closing quote
}

// RFC 2231 charset'language'encoded; only UTF-8 and US-ASCII are understood.
bool decodeExtended(std::string_view v, std::string& out) {
  // For "UTF-8'en'a%20b" the quotes sit at 5 and 8, the charset lowers to "utf-8", the language is
  // ignored, and "a%20b" decodes to "a b".
  auto a = v.find('\'');
  if (a == std::string_view::npos) return false;
  auto b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  auto charset = lower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  auto decoded = percentDecode(v.substr(b + 1));
  // A percent escape that percentDecode cannot read rejects the value.
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

}  // namespace

// Returns the first value of that name, or "" both when absent and when empty; has() tells the two
// apart.
std::string MediaType::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

bool MediaType::has(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

std::expected<MediaType, std::string> parseMediaType(std::string_view v) {
  MediaType mt;
  auto semi = v.find(';');
  // The type is the text before the first semicolon: a token, optionally followed by '/' and a
  // second token, with nothing else, so a lone "text" is accepted.
  auto base = trimLWS(v.substr(0, semi));
  {
    auto rest = base;
    auto major = consumeToken(rest);
    if (major.empty()) return std::unexpected("mime: no media type");
    if (!rest.empty()) {
      if (rest.front() != '/') return std::unexpected("mime: expected slash after first token");
      rest.remove_prefix(1);
      auto minor = consumeToken(rest);
      if (minor.empty() || !rest.empty()) return std::unexpected("mime: expected token after slash");
    }
  }
  // The whole base is lowered, so "Text/HTML" becomes "text/html".
  mt.type = lower(base);
  if (semi == std::string_view::npos) return mt;

  // rest starts at the semicolon itself, so each round of the loop expects ';' before a parameter.
  std::string_view rest = v.substr(semi);
  std::vector<std::pair<std::string, std::string>> simple, extended;
  while (!rest.empty()) {
    rest = trimLWS(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::unexpected("mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = trimLWS(rest);
    if (rest.empty()) break;  // a trailing semicolon is tolerated
    auto key = lower(consumeToken(rest));
    rest = trimLWS(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') return std::unexpected("mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = trimLWS(rest);
    std::string value;
    if (!consumeValue(rest, value)) return std::unexpected("mime: invalid media parameter");
    // Names ending in '*' are kept apart, so "filename" and "filename*" may both appear, while a
    // repeat within either group is an error.
    auto& into = key.ends_with('*') ? extended : simple;
    if (std::any_of(into.begin(), into.end(), [&](const auto& p) { return p.first == key; }))
      return std::unexpected("mime: duplicate parameter name");
    into.emplace_back(std::move(key), std::move(value));
  }
  for (auto& [k, v] : simple) mt.params.emplace_back(k, v);
  // An extended value (name*=UTF-8''…) stands in for the plain one.
  for (auto& [k, v] : extended) {
    std::string decoded;
    // An extended value that does not decode is dropped, leaving any plain value of the same name
    // in place.
    if (!decodeExtended(v, decoded)) continue;
    // "filename*" becomes "filename"; its decoded value replaces the plain one or is appended when
    // there was none.
    auto name = k.substr(0, k.size() - 1);
    auto it = std::find_if(mt.params.begin(), mt.params.end(), [&](const auto& p) { return p.first == name; });
    if (it != mt.params.end())
      it->second = std::move(decoded);
    else
      mt.params.emplace_back(std::move(name), std::move(decoded));
  }
  return mt;
}

std::expected<std::string, std::string> multipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt) return std::unexpected(mt.error());
  if (mt->type != "multipart/form-data" && mt->type != "multipart/mixed")
    return std::unexpected("request Content-Type isn't multipart/form-data");
  // Checked apart from the value so that boundary="" is reported as invalid rather than missing.
  if (!mt->has("boundary")) return std::unexpected("no multipart boundary param in Content-Type");
  auto b = mt->param("boundary");
  // RFC 2046 allows up to 70 characters; leave room for lenient clients but
  // keep the delimiter far smaller than the read buffer.
  if (b.empty() || b.size() > 1024) return std::unexpected("invalid multipart boundary");
  return b;
}

std::string MultipartPart::header(std::string_view name) const {
  // Names are stored lower-cased by readHeaders, so lowering the wanted name makes the match
  // case-free.
  auto want = lower(name);
  for (const auto& [k, v] : headers_)
    if (k == want) return v;
  return "";
}

std::expected<std::size_t, std::string> MultipartPart::read(char* buf, std::size_t n) { return r_.readPart(buf, n); }

// The delimiter searched for inside a body starts with CRLF, because the line end before a
// boundary belongs to it; nextPart switches both this and nl_ to LF for bodies with bare LF line
// ends.
MultipartReader::MultipartReader(BodySource& body, std::string boundary)
    : body_(body),
      boundary_("--" + boundary),
      delim_("\r\n--" + boundary),
      buf_(new char[kBufferSize]) {}

MultipartReader::~MultipartReader() = default;

std::expected<std::size_t, std::string> MultipartReader::fill() {
  if (!error_.empty()) return std::unexpected(error_);
  if (eof_) return 0;
  // Compaction moves the unread bytes to the front and shifts contentEnd_ with them: pos_ 100,
  // end_ 300, contentEnd_ 250 become 0, 200 and 150.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    contentEnd_ = contentEnd_ > pos_ ? contentEnd_ - pos_ : 0;
    pos_ = 0;
  }
  // Nothing was consumed and no room is left, as when a line or an undecided delimiter tail fills
  // all 64 KiB.
  if (end_ == kBufferSize) return std::unexpected("multipart: buffer full");
  // Sources may hand out small pieces; gather a good share of the buffer so the
  // delimiter scan and the consumer's writes work on large blocks.
  std::size_t got = 0;
  // Stops once half the buffer has been gathered or it is full; the count returned is 0 only when
  // the body is at its end.
  while (end_ < kBufferSize && got < kBufferSize / 2) {
    auto n = body_.read(buf_.get() + end_, kBufferSize - end_);
    if (!n) {
      error_ = n.error();
      if (got) break;  // deliver what arrived; the failure comes with the next call
      return std::unexpected(error_);
    }
    if (*n == 0) {
      eof_ = true;
      break;
    }
    end_ += *n;
    got += *n;
  }
  return got;
}

// Returns a line through its '\n'; max bounds its length including the line end.
std::expected<std::string, std::string> MultipartReader::readLine(std::size_t max) {
  for (;;) {
    auto* start = buf_.get() + pos_;
    if (auto* nl = static_cast<char*>(std::memchr(start, '\n', end_ - pos_))) {
      std::size_t len = static_cast<std::size_t>(nl - start) + 1;
      if (len > max) return std::unexpected("multipart: NextPart: line too long");
      std::string line(start, len);
      pos_ += len;
      return line;
    }
    // Already max bytes buffered without a line end, so the line cannot fit.
    if (end_ - pos_ >= max) return std::unexpected("multipart: NextPart: line too long");
    if (eof_) {
      // The last line, without a line end.
      std::string line(start, end_ - pos_);
      pos_ = end_;
      return line;
    }
    // After a fill error on a full buffer, that error is returned instead.
    auto n = fill();
    if (!n) return std::unexpected(n.error());
  }
}

bool MultipartReader::isDelimiterLine(std::string_view line) const {
  // A delimiter line is boundary_, optional spaces or tabs, then a line end equal to nl_.
  if (!line.starts_with(boundary_)) return false;
  auto rest = line.substr(boundary_.size());
  while (!rest.empty() && isLWSP(rest.front())) rest.remove_prefix(1);
  // Before the first part a bare LF is accepted too; this is how nextPart detects LF-only bodies.
  if (partsRead_ == 0 && rest == "\n") return true;  // a body with bare LF line ends, padded or not
  return rest == nl_;
}

bool MultipartReader::isCloseLine(std::string_view line) const {
  // A close line is boundary_ plus "--", optional spaces or tabs, then nothing, nl_ or LF.
  if (!line.starts_with(boundary_) || !line.substr(boundary_.size()).starts_with("--")) return false;
  auto rest = line.substr(boundary_.size() + 2);
  while (!rest.empty() && isLWSP(rest.front())) rest.remove_prefix(1);
  return rest.empty() || rest == nl_ || rest == "\n";
}

std::expected<void, std::string> MultipartReader::readHeaders(MultipartPart& p) {
  std::size_t total = 0;
  for (;;) {
    // total counts every header byte including line ends, and each readLine gets only the
    // allowance left, so the head as a whole stays within kMaxHeaderBytes.
    if (total >= kMaxHeaderBytes) return std::unexpected("multipart: message too large");
    auto line = readLine(kMaxHeaderBytes - total);
    if (!line) {
      if (line.error().ends_with("line too long")) return std::unexpected("multipart: message too large");
      return std::unexpected(line.error());
    }
    total += line->size();
    // A line without a line end means the body ended inside the part's headers.
    if (!line->ends_with('\n')) return std::unexpected("multipart: NextPart: unexpected EOF");
    std::string_view l(*line);
    l.remove_suffix(1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    // The blank line ends the head; the content starts at pos_.
    if (l.empty()) return {};
    if (isLWSP(l.front())) {
      // A folded continuation of the previous header.
      if (p.headers_.empty()) return std::unexpected("multipart: NextPart: malformed MIME header initial line: " + quote(l));
      auto& v = p.headers_.back().second;
      v += ' ';
      v += trimLWS(l);
      continue;
    }
    auto colon = l.find(':');
    auto name = colon == std::string_view::npos ? std::string_view{} : l.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar))
      return std::unexpected("multipart: NextPart: malformed MIME header line: " + quote(l));
    // The cap counts header names only; folded continuations lengthen an existing value.
    if (p.headers_.size() >= kMaxHeaders) return std::unexpected("multipart: message too large");
    p.headers_.emplace_back(lower(name), std::string(trimLWS(l.substr(colon + 1))));
  }
}

std::expected<MultipartPart*, std::string> MultipartReader::nextPart() {
  if (finished_) return nullptr;
  // Unread content of the current part is read and discarded in 8 KiB pieces, and readPart's bare
  // "unexpected EOF" is reworded.
  if (part_ && !partDone_) {
    char scratch[8192];
    for (;;) {
      auto n = readPart(scratch, sizeof scratch);
      if (!n) return std::unexpected(n.error() == "unexpected EOF" ? "multipart: NextPart: EOF" : n.error());
      if (*n == 0) break;
    }
  }
  // Destroys the previous part, which is why a returned pointer is valid only until the next call.
  part_.reset();
  bool expectNewPart = false;
  for (;;) {
    auto line = readLine(kBufferSize);
    if (!line) return std::unexpected(line.error());
    // The last line of the body, without a line end, is accepted only as a close line.
    if (!line->ends_with('\n')) {
      if (isCloseLine(*line)) {
        finished_ = true;
        return nullptr;
      }
      return std::unexpected("multipart: NextPart: EOF");
    }
    if (isDelimiterLine(*line)) {
      // The first delimiter line ending in bare LF switches nl_ and delim_ to LF for the rest of
      // the body.
      if (partsRead_ == 0 && !line->ends_with("\r\n")) {
        nl_ = "\n";
        delim_ = "\n" + boundary_;
      }
      ++partsRead_;
      part_.reset(new MultipartPart(*this));
      if (auto h = readHeaders(*part_); !h) return std::unexpected(h.error());
      // A missing or unparsable Content-Disposition leaves both names empty.
      if (auto cd = parseMediaType(part_->header("Content-Disposition"))) {
        if (cd->type == "form-data") part_->formName_ = cd->param("name");
        if (auto f = cd->param("filename"); !f.empty()) part_->fileName_ = baseName(f);
      }
      partDone_ = false;
      // contentEnd_ at pos_ means no content is known yet; readPart scans from here.
      contentEnd_ = pos_;
      boundaryAhead_ = false;
      return part_.get();
    }
    if (isCloseLine(*line)) {
      finished_ = true;
      return nullptr;
    }
    // After a line that is only a line end, just a delimiter or close line may follow.
    if (expectNewPart) return std::unexpected("multipart: expecting a new Part; got line " + quote(*line));
    // Lines before the first delimiter are preamble and are skipped.
    if (partsRead_ == 0) continue;  // preamble
    if (*line == nl_) {
      expectNewPart = true;
      continue;
    }
    return std::unexpected("multipart: unexpected line in Next(): " + quote(*line));
  }
}

std::expected<std::size_t, std::string> MultipartReader::readPart(char* out, std::size_t n) {
  if (partDone_) return 0;
  for (;;) {
    // Bytes before contentEnd_ are known to be content.
    if (pos_ < contentEnd_) {
      std::size_t k = std::min(n, contentEnd_ - pos_);
      std::memcpy(out, buf_.get() + pos_, k);
      pos_ += k;
      return k;
    }
    // The delimiter begins at pos_: the part is done, and skipping its leading line end leaves
    // pos_ on the boundary line for nextPart.
    if (boundaryAhead_) {
      partDone_ = true;
      pos_ += nl_.size();  // the line end before the boundary belongs to it
      return 0;
    }
    // Scan what is buffered for the delimiter; the delimiter only counts when the
    // byte after it can continue a boundary line.
    std::size_t from = pos_;
    for (;;) {
      void* hit = ::memmem(buf_.get() + from, end_ - from, delim_.data(), delim_.size());
      if (!hit) {
        // Keep a tail that might be the start of a delimiter, unless no more is coming.
        std::size_t keep = eof_ ? 0 : std::min(end_ - pos_, delim_.size());
        // max keeps contentEnd_ from moving back over bytes already released.
        contentEnd_ = std::max(contentEnd_, end_ - keep);
        break;
      }
      std::size_t at = static_cast<std::size_t>(static_cast<char*>(hit) - buf_.get());
      std::size_t after = at + delim_.size();
      if (after == end_ && !eof_) {
        contentEnd_ = at;  // more data decides whether this is the boundary
        break;
      }
      // At the end of the body a delimiter in the last bytes counts as if followed by CR.
      char c = after < end_ ? buf_[after] : '\r';
      // Otherwise, as in "\r\n--Xyz" with boundary X, the match is content and the scan resumes
      // one byte later.
      if (c == '-' || c == '\r' || c == '\n' || isLWSP(c)) {
        contentEnd_ = at;
        boundaryAhead_ = true;
        break;
      }
      from = at + 1;
    }
    if (pos_ < contentEnd_ || boundaryAhead_) continue;
    // The body ended inside a part, before any delimiter.
    if (eof_) return std::unexpected("unexpected EOF");
    // fill compacts the buffer, moving pos_ to 0 and contentEnd_ with it.
    auto r = fill();
    if (!r) return std::unexpected(r.error());
  }
}

}  // namespace zel::http
