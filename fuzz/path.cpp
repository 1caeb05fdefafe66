// Lexical path cleaning, against the cleaning rules applied one at a time
// until none applies, plus the shape every clean path has.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "support.h"

using zel::fuzz::show;

namespace {

// 1. Repeated slashes are one. 2. "." elements go. 3. An inner ".." goes with
// the element before it, unless that is "..". 4. ".." right after the root goes.
// An empty result is ".".
std::string reference(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> els;
  std::string cur;
  for (char c : std::string(p) + "/") {
    if (c != '/') {
      cur += c;
      continue;
    }
    if (!cur.empty() && cur != ".") els.push_back(cur);
    cur.clear();
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 1; i < els.size(); ++i) {
      if (els[i] == ".." && els[i - 1] != "..") {
        els.erase(els.begin() + static_cast<long>(i - 1), els.begin() + static_cast<long>(i + 1));
        changed = true;
        break;
      }
    }
    if (rooted && !els.empty() && els[0] == "..") {
      els.erase(els.begin());
      changed = true;
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < els.size(); ++i) out += (i ? "/" : "") + els[i];
  return out.empty() ? "." : out;
}

void checkShape(std::string_view in, const std::string& c) {
  const auto ctx = "cleanPath(" + show(in) + ") = " + show(c);
  CHECK(!c.empty(), ctx);
  CHECK((c[0] == '/') == (!in.empty() && in[0] == '/'), ctx);
  CHECK(c.find("//") == std::string::npos, ctx);
  CHECK(c == "/" || c.back() != '/', ctx);
  const std::string framed = "/" + c + "/";
  CHECK(c == "." || framed.find("/./") == std::string::npos, ctx);
  if (c[0] == '/') {
    CHECK(framed.find("/../") == std::string::npos, ctx);
  } else {
    // ".." only as a leading run of a relative path.
    std::string_view rest = c;
    while (rest.starts_with("../")) rest.remove_prefix(3);
    if (rest == "..") rest = "";
    CHECK(("/" + std::string(rest) + "/").find("/../") == std::string::npos, ctx);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto a = fdp.ConsumeRandomLengthString(512);
  const auto b = fdp.ConsumeRandomLengthString(512);
  const auto c = fdp.ConsumeRemainingBytesAsString();

  for (const auto& p : {a, b, c}) {
    const auto clean = zel::cleanPath(p);
    CHECK(clean == reference(p), "cleanPath(" + show(p) + ") = " + show(clean) + ", want " + show(reference(p)));
    checkShape(p, clean);
    CHECK(zel::cleanPath(clean) == clean, "not idempotent on " + show(p));
    const auto base = zel::baseName(p);
    CHECK(base.find('/') == std::string::npos, "baseName(" + show(p) + ")");
    CHECK(p.find_last_not_of('/') == std::string::npos || p.substr(0, p.find_last_not_of('/') + 1).ends_with(base),
          "baseName(" + show(p) + ") = " + show(base));
  }

  // Joining is cleaning the non-empty parts put together.
  const auto ab = zel::joinPath(a, b);
  if (a.empty() && b.empty()) {
    CHECK(ab.empty(), "joinPath of two empty texts");
  } else {
    const auto glued = a.empty() ? b : b.empty() ? a : a + "/" + b;
    CHECK(ab == zel::cleanPath(glued), "joinPath(" + show(a) + ", " + show(b) + ") = " + show(ab));
  }
  const auto abc = zel::joinPath(a, b, c);
  CHECK(abc == zel::joinPath(ab, c), "joinPath(" + show(a) + ", " + show(b) + ", " + show(c) + ")");

  // A rooted directory holds whatever is joined beneath it without climbing out,
  // and nothing that merely shares its first letters.
  const auto dir = zel::cleanPath("/" + a);
  const auto relClean = zel::cleanPath(std::string_view(b).substr(std::min(b.find_first_not_of('/'), b.size())));
  const auto inside = zel::joinPath(dir, b);
  if (relClean != ".." && !relClean.starts_with("../"))
    CHECK(zel::isWithin(inside, dir), show(inside) + " not within " + show(dir));
  if (zel::isWithin(inside, dir))
    CHECK(inside == dir || dir == "/" || inside.starts_with(dir + "/"), show(inside) + " within " + show(dir));
  if (dir != "/" && !b.empty() && b.find('/') == std::string::npos)
    CHECK(!zel::isWithin(dir + b, dir), show(dir + b) + " within " + show(dir));
  return 0;
}
