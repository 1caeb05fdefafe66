// Query strings and percent escapes: any raw query decodes as form rules say,
// and any bytes survive being escaped and decoded again.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "support.h"

using zel::fuzz::show;
using zel::http::percentDecode;
using zel::http::Query;

namespace {

int hexDigit(char c) { return zel::fuzz::digitValue(c) < 16 ? zel::fuzz::digitValue(c) : -1; }

// The decoder as the form rules state it, written apart from the one under test.
std::optional<std::string> referenceDecode(std::string_view s, bool plus) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += plus && s[i] == '+' ? ' ' : s[i];
      continue;
    }
    if (s.size() - i < 3 || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexDigit(s[i + 1]) << 4 | hexDigit(s[i + 2]));
    i += 2;
  }
  return out;
}

// Pairs split at "&", a pair with ";" or an undecodable half skipped.
std::vector<std::pair<std::string, std::string>> referencePairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= raw.size() && !raw.empty()) {
    auto amp = raw.find('&', start);
    auto pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = referenceDecode(pair.substr(0, eq), true);
    auto v = referenceDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (k && v) out.emplace_back(*k, *v);
  }
  return out;
}

// Escapes the bytes a query text cannot hold as they are, and others at the
// fuzzer's choice; hex digits in either case; a space as "+" when form rules apply.
std::string encode(std::string_view s, bool form, FuzzedDataProvider& fdp) {
  static constexpr char kUpper[] = "0123456789ABCDEF", kLower[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    bool must = c == '%' || c == '&' || c == ';' || c == '=' || c == '#' || (form && c == '+');
    if (form && c == ' ' && fdp.ConsumeBool()) {
      out += '+';
    } else if (must || fdp.ConsumeBool()) {
      const char* digits = fdp.ConsumeBool() ? kUpper : kLower;
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);

  // Any text, as a value and as a whole query.
  const std::string raw = fdp.ConsumeRandomLengthString(1024);
  for (bool plus : {false, true}) {
    auto got = percentDecode(raw, plus);
    auto want = referenceDecode(raw, plus);
    CHECK(got == want, "percentDecode(" + show(raw) + ", " + std::to_string(plus) + ") = " +
                           (got ? show(*got) : "nullopt") + ", want " + (want ? show(*want) : "nullopt"));
  }
  const Query q(raw);
  CHECK(q.pairs() == referencePairs(raw), "Query(" + show(raw) + ")");
  for (const auto& [k, v] : q.pairs()) {
    auto all = q.all(k);
    CHECK(q.has(k) && !all.empty() && q.get(k) == all.front(), "lookup of " + show(k) + " in " + show(raw));
  }

  // Pairs of any bytes, escaped, joined and read back.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string joined;
  while (fdp.remaining_bytes() > 0 && pairs.size() < 16) {
    auto k = fdp.ConsumeRandomLengthString(64);
    auto v = fdp.ConsumeRandomLengthString(256);
    auto ek = encode(k, true, fdp), ev = encode(v, true, fdp);
    CHECK(percentDecode(ev, true) == v, "form round trip of " + show(v) + " via " + show(ev));
    auto plain = encode(v, false, fdp);
    CHECK(percentDecode(plain) == v, "round trip of " + show(v) + " via " + show(plain));
    if (!joined.empty()) joined += '&';
    joined += ek + "=" + ev;
    pairs.emplace_back(std::move(k), std::move(v));
  }
  CHECK(Query(joined).pairs() == pairs, "pairs of " + show(joined));
  if (!pairs.empty()) CHECK(Query(joined).get(pairs.front().first) == pairs.front().second, "first value counts");
  return 0;
}
