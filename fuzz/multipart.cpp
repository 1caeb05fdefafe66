// The streaming multipart reader: the same parts whatever pieces the body
// arrives in and whatever sizes the content is read in, and for a body built
// from known parts, exactly those parts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/paths.h"
#include "http/multipart.h"
#include "pieces.h"
#include "support.h"

using zel::fuzz::Pieces;
using zel::fuzz::Rng;
using zel::fuzz::show;
using zel::http::MultipartReader;

namespace {

struct Part {
  std::vector<std::string> headers;  // values of the asked-for names, in order
  std::string formName, fileName, content;
  bool skipped = false;  // content left for nextPart to discard
  bool operator==(const Part&) const = default;
};

struct Transcript {
  std::vector<Part> parts;
  std::string error;  // "" when the closing boundary ended the body
  bool operator==(const Transcript&) const = default;
  std::string text() const {
    std::string out;
    for (const auto& p : parts) {
      out += "part name=" + show(p.formName) + " file=" + show(p.fileName);
      for (const auto& h : p.headers) out += " h=" + show(h);
      out += p.skipped ? " (skipped)" : " content=" + show(p.content.substr(0, 200)) + " (" +
                                            std::to_string(p.content.size()) + " bytes)";
      out += "\n";
    }
    return out + "error=" + show(error) + "\n";
  }
};

// Reads the whole body; read sizes and skipped parts come from readSeed.
Transcript readAll(zel::http::BodySource& body, const std::string& boundary, std::uint64_t readSeed,
                   const std::vector<std::string>& names) {
  MultipartReader r(body, boundary);
  // Skipping is decided once per part, so it stays in step whatever the pieces;
  // read sizes may fall out of step, which must not matter.
  Rng skips(readSeed), sizes(readSeed >> 1);
  Transcript t;
  std::vector<char> buf(70000);
  for (int guard = 0;; ++guard) {
    CHECK(guard < 100000, "the reader never ends");
    auto p = r.nextPart();
    if (!p) {
      t.error = p.error();
      break;
    }
    if (!*p) {
      auto again = r.nextPart();
      CHECK(again && !*again, "a finished reader started again");
      break;
    }
    Part part;
    for (const auto& n : names) part.headers.push_back((*p)->header(n));
    part.formName = (*p)->formName();
    part.fileName = (*p)->fileName();
    part.skipped = skips.next() % 8 == 0;
    std::string err;
    while (!part.skipped) {
      auto want = sizes.next() % 4 == 0 ? buf.size() : sizes.upTo(4096);
      auto n = (*p)->read(buf.data(), want);
      if (!n) {
        err = n.error();
        break;
      }
      CHECK(*n <= want, "read more than asked");
      if (*n == 0) break;
      part.content.append(buf.data(), *n);
    }
    t.parts.push_back(std::move(part));
    if (!err.empty()) {
      t.error = err;
      break;
    }
  }
  return t;
}

// got against parts known in full: a part that was skipped shows no content.
bool sameParts(const Transcript& got, const Transcript& want) {
  if (got.error != want.error || got.parts.size() != want.parts.size()) return false;
  for (std::size_t i = 0; i < got.parts.size(); ++i) {
    auto w = want.parts[i];
    if (got.parts[i].skipped) w.content.clear(), w.skipped = true;
    if (!(got.parts[i] == w)) return false;
  }
  return true;
}

void sameWhateverPieces(std::string_view body, const std::string& boundary, std::uint64_t pieceSeed,
                        std::uint64_t readSeed, const std::vector<std::string>& names, const Transcript* want) {
  Pieces whole(body, 0, 0);
  const auto ref = readAll(whole, boundary, readSeed, names);
  if (want) CHECK(sameParts(ref, *want), "boundary " + show(boundary) + ", body " + show(body.substr(0, 400)) +
                                    "\ngot:\n" + ref.text() + "want:\n" + want->text());
  for (std::size_t maxPiece : {std::size_t{3}, std::size_t{700}, std::size_t{70000}}) {
    Pieces pieces(body, maxPiece, pieceSeed);
    const auto t = readAll(pieces, boundary, readSeed, names);
    CHECK(t == ref, "boundary " + show(boundary) + ", pieces up to " + std::to_string(maxPiece) + ", body " +
                        show(body.substr(0, 400)) + "\nin pieces:\n" + t.text() + "at once:\n" + ref.text());
  }
}

// Any body, against any boundary a Content-Type names.
void rawBody(FuzzedDataProvider& fdp) {
  const auto contentType = fdp.ConsumeRandomLengthString(100);
  auto boundary = zel::http::multipartBoundary(contentType);
  std::string b = boundary ? *boundary : fdp.ConsumeRandomLengthString(12);
  if (b.empty()) b = "B";
  const std::vector<std::string> names = {"content-disposition", "Content-Type", fdp.ConsumeRandomLengthString(8)};
  const auto pieceSeed = fdp.ConsumeIntegral<std::uint64_t>();
  const auto readSeed = fdp.ConsumeIntegral<std::uint64_t>();
  const auto body = fdp.ConsumeRemainingBytesAsString();
  sameWhateverPieces(body, b, pieceSeed, readSeed, names, nullptr);
}

std::string pick(FuzzedDataProvider& fdp, std::string_view alphabet, std::size_t min, std::size_t max) {
  std::string out;
  auto n = fdp.ConsumeIntegralInRange<std::size_t>(min, max);
  for (std::size_t i = 0; i < n; ++i) out += alphabet[fdp.ConsumeIntegralInRange<std::size_t>(0, alphabet.size() - 1)];
  return out;
}

// True when the delimiter first ends the text at its end, i.e. the text is
// whole content that the reader cannot cut short.
bool endsOnlyAtEnd(const std::string& content, const std::string& delim) {
  const std::string s = content + delim + "\r";
  for (std::size_t at = s.find(delim); at != std::string::npos; at = s.find(delim, at + 1)) {
    char c = s[at + delim.size()];
    if (c == '-' || c == '\r' || c == '\n' || c == ' ' || c == '\t') return at == content.size();
  }
  return false;
}

std::string trimLWSP(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A body written from parts the fuzzer chooses; the reader must give them back.
void builtBody(FuzzedDataProvider& fdp) {
  constexpr std::string_view kBChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
  constexpr std::string_view kToken = "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~";
  const std::string b = pick(fdp, kBChars, 1, 70);
  // The Content-Type names the boundary, quoted or not.
  bool plain = std::all_of(b.begin(), b.end(), [&](char c) { return kToken.find(c) != std::string_view::npos; });
  const std::string ct = std::string(fdp.ConsumeBool() ? "multipart/form-data" : "Multipart/Mixed") +
                         "; boundary=" + (plain && fdp.ConsumeBool() ? b : "\"" + b + "\"");
  auto parsed = zel::http::multipartBoundary(ct);
  CHECK(parsed && *parsed == b, "multipartBoundary(" + show(ct) + ")");

  const std::string nl = fdp.ConsumeIntegralInRange(0, 7) == 7 ? "\n" : "\r\n";
  const std::string delim = nl + "--" + b;
  auto lwsp = [&] { return fdp.ConsumeIntegralInRange(0, 4) == 4 ? pick(fdp, " \t", 1, 3) : std::string(); };

  std::string body;
  if (fdp.ConsumeBool()) {
    auto preamble = fdp.ConsumeRandomLengthString(200);
    if (preamble.find("--" + b) == std::string::npos && preamble.find('\n') == std::string::npos) body += preamble + nl;
  }
  struct Written {
    std::vector<std::pair<std::string, std::string>> headers;
    Part part;
  };
  std::vector<Written> written;
  std::vector<std::string> names = {"content-disposition"};
  for (auto count = fdp.ConsumeIntegralInRange(0, 6); count > 0; --count) {
    Written w;
    if (fdp.ConsumeBool()) {
      constexpr std::string_view kQuoted = "abc xyz/.:;=,-_0123456789";
      auto name = pick(fdp, kQuoted, 0, 12);
      auto file = fdp.ConsumeBool() ? pick(fdp, kQuoted, 1, 30) : "";
      w.headers.emplace_back(fdp.ConsumeBool() ? "Content-Disposition" : "content-DISPOSITION",
                             "form-data; name=\"" + name + "\"" + (file.empty() ? "" : "; filename=\"" + file + "\""));
      w.part.formName = name;
      w.part.fileName = file.empty() ? "" : zel::baseName(file);
    }
    for (auto n = fdp.ConsumeIntegralInRange(0, 3); n > 0; --n) {
      w.headers.emplace_back(pick(fdp, kToken, 1, 12), pick(fdp, "abc XYZ:;\"=/\t0123456789", 0, 40));
      auto lower = lowered(w.headers.back().first);
      if (std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(lower);
    }
    // Content: any bytes, perhaps repeated to a size that spans the read buffer.
    auto piece = fdp.ConsumeRandomLengthString(300);
    auto times = fdp.ConsumeIntegralInRange(0, 3) == 3 ? fdp.ConsumeIntegralInRange<std::size_t>(2, 1000) : 1;
    for (std::size_t k = 0; k < times; ++k) w.part.content += piece;
    if (!endsOnlyAtEnd(w.part.content, delim)) w.part.content = "x";

    body += "--" + b + lwsp() + nl;
    for (const auto& [k, v] : w.headers) body += k + ":" + lwsp() + v + nl;
    body += nl + w.part.content + nl;
    written.push_back(std::move(w));
  }
  body += "--" + b + "--" + lwsp();
  if (fdp.ConsumeBool()) body += nl + fdp.ConsumeRandomLengthString(100);

  // What header() answers: the first value under the name, white space around it dropped.
  Transcript want;
  for (auto& w : written) {
    for (const auto& n : names) {
      auto it = std::find_if(w.headers.begin(), w.headers.end(), [&](const auto& h) { return lowered(h.first) == n; });
      w.part.headers.push_back(it == w.headers.end() ? "" : trimLWSP(it->second));
    }
    want.parts.push_back(std::move(w.part));
  }
  const auto pieceSeed = fdp.ConsumeIntegral<std::uint64_t>();
  const auto readSeed = fdp.ConsumeIntegral<std::uint64_t>();
  sameWhateverPieces(body, b, pieceSeed, readSeed, names, &want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  if (fdp.ConsumeBool())
    rawBody(fdp);
  else
    builtBody(fdp);
  return 0;
}
