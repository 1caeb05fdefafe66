// The launch wrapper's JSON body, through the /app/wrapper route itself: the
// saved file is the "content" member (any letter case, CRLF folded, a final
// LF added) whatever the spelling, the surroundings and the pieces the body
// comes in, and reading it back returns exactly what was saved.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "apps/handlers.h"
#include "http/routes.h"
#include "pieces.h"
#include "support.h"

using zel::fuzz::Pieces;
using zel::fuzz::show;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLimit = 1 << 20;  // the route's body limit

class Reply : public zel::http::Response {
 public:
  unsigned status = 0;
  std::string body;
  void send(unsigned s, std::string_view b) override { status = s, body = b; }
  void setStatus(unsigned s) override { status = s; }
  bool write(std::string_view d) override { return body += d, true; }
  bool flush() override { return true; }
  void stream(std::shared_ptr<zel::http::StreamSource>) override {}
  bool cancelled() override { return false; }
  bool waitCancelled(std::chrono::milliseconds) override { return false; }
  bool started() const override { return status != 0; }
  void abort() override {}
};

// An apps root with the one app "a", for the whole run.
struct Tree {
  std::string root;
  zel::http::Routes routes;
  const zel::http::Handler* wrapper = nullptr;
  Tree() {
    std::string tmpl = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + std::string("/zel-fuzz-wrapper-XXXXXX");
    CHECK(mkdtemp(tmpl.data()), "mkdtemp");
    root = tmpl;
    fs::create_directories(root + "/a");
    std::ofstream(root + "/a/AppRun") << "#!/bin/sh\n";
    ::chmod((root + "/a/AppRun").c_str(), 0755);
    zel::apps::addEditRoutes(routes, std::make_shared<zel::apps::Catalogue>(root));
    wrapper = routes.find("/app/wrapper");
    CHECK(wrapper, "no /app/wrapper route");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string file() const { return root + "/a/AppRun.wrapper"; }
};

Tree& tree() {
  static Tree t;
  return t;
}

Reply call(const std::string& method, zel::http::BodySource* body) {
  Reply res;
  zel::http::Request req(method, "/app/wrapper?appname=a", "/app/wrapper", "appname=a", "127.0.0.1:1", {}, body);
  (*tree().wrapper)(req, res);
  return res;
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a POST of the body must answer, and on 200 the text the file holds.
struct Outcome {
  unsigned status;
  std::string text;  // the error text, or the saved file
  bool operator==(const Outcome&) const = default;
};

Outcome post(std::string_view body, std::size_t maxPiece, std::uint64_t seed) {
  ::unlink(tree().file().c_str());
  Pieces pieces(body, maxPiece, seed);
  auto r = call("POST", &pieces);
  if (r.status != 200) return {r.status, r.body};
  auto saved = readFile(tree().file());
  // Reading back gives the saved text, in a reply that escapes <, >, &, U+2028 and U+2029.
  Reply get = call("GET", nullptr);
  CHECK(get.status == 200, "GET after save: " + std::to_string(get.status) + " " + show(get.body));
  CHECK(get.body.find_first_of("<>&") == std::string::npos && get.body.find("\xE2\x80\xA8") == std::string::npos &&
            get.body.find("\xE2\x80\xA9") == std::string::npos,
        "unescaped character in " + show(get.body));
  auto doc = ordered_json::parse(get.body, nullptr, false);
  CHECK(!doc.is_discarded() && doc.value("content", "") == saved && doc.value("exists", false),
        "GET reply " + show(get.body) + " for the file " + show(saved));
  return {200, saved};
}

std::string expectedFile(std::string content) {
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i)
    if (!(content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n')) out += content[i];
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

std::string utf8(FuzzedDataProvider& fdp, std::size_t maxChars) {
  std::string out;
  for (auto n = fdp.ConsumeIntegralInRange<std::size_t>(0, maxChars); n > 0 && fdp.remaining_bytes(); --n) {
    std::uint32_t r;
    switch (fdp.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        static constexpr std::uint32_t kTricky[] = {'\r', '\n', '"', '\\', '<', '>', '&', '\t', 0, 0x2028, 0x2029};
        r = fdp.PickValueInArray(kTricky);
        break;
      }
      case 1: r = fdp.ConsumeIntegralInRange<std::uint32_t>(0x80, 0xFFFF); break;
      case 2: r = fdp.ConsumeIntegralInRange<std::uint32_t>(0x10000, 0x10FFFF); break;
      default: r = fdp.ConsumeIntegralInRange<std::uint32_t>(0, 0x7F);
    }
    if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
    zel::fuzz::appendUTF8(out, r);
  }
  return out;
}

std::string spelling(FuzzedDataProvider& fdp) {
  std::string k = "content";
  for (auto& c : k)
    if (fdp.ConsumeBool()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

// A record the fuzzer writes: members in order, "content" under any spelling
// (each spelling once), other members of any kind.
void builtBody(FuzzedDataProvider& fdp) {
  ordered_json doc = ordered_json::object();
  std::optional<std::string> content = "";  // nullopt: the body must be refused
  for (auto n = fdp.ConsumeIntegralInRange(0, 5); n > 0; --n) {
    if (fdp.ConsumeBool()) {
      auto k = spelling(fdp);
      if (doc.contains(k)) continue;
      switch (fdp.ConsumeIntegralInRange(0, 9)) {
        case 0: doc[k] = nullptr; break;  // null leaves the member as it was
        case 1: doc[k] = fdp.ConsumeIntegral<int>(), content = std::nullopt; break;
        case 2: doc[k] = ordered_json::array({utf8(fdp, 3)}), content = std::nullopt; break;
        default: {
          auto v = utf8(fdp, 40);
          doc[k] = v;
          if (content) content = v;
        }
      }
    } else {
      auto k = utf8(fdp, 10);
      if (doc.contains(k) || (k.size() == 7 && strncasecmp(k.c_str(), "content", 7) == 0)) continue;
      ordered_json v = utf8(fdp, 5);
      for (auto depth = fdp.ConsumeIntegralInRange(0, 3) == 3 ? fdp.ConsumeIntegralInRange(0, 50) : 0; depth > 0; --depth) {
        ordered_json outer = depth % 2 ? ordered_json::array() : ordered_json::object();
        if (depth % 2)
          outer.push_back(std::move(v));
        else
          outer["c"] = std::move(v);
        v = std::move(outer);
      }
      doc[k] = std::move(v);
    }
  }
  const int indent = fdp.ConsumeIntegralInRange(-1, 2);
  std::string value = doc.dump(indent, ' ', fdp.ConsumeBool());
  if (fdp.ConsumeIntegralInRange(0, 15) == 15) {
    // A member nested far deeper than a recursive reader survives, written by hand.
    auto depth = fdp.ConsumeIntegralInRange<std::size_t>(1, 100000);
    auto open = fdp.ConsumeBool() ? "[" : "{\"d\":";
    std::string deep;
    for (std::size_t i = 0; i < depth; ++i) deep += open;
    deep += "1";
    for (std::size_t i = 0; i < depth; ++i) deep += *open == '[' ? ']' : '}';
    value = "{\"deep\":" + deep + (doc.empty() ? "" : "," + doc.dump().substr(1));
    if (doc.empty()) value += "}";
  }
  std::string lead = fdp.ConsumeBool() ? std::string(fdp.ConsumeIntegralInRange(1, 3), ' ') + "\r\n\t" : "";

  // After the value anything may follow, unread. At times the value is pushed
  // right up to the body limit (or past it) by leading white space.
  std::string after = fdp.ConsumeRandomLengthString(30);
  bool fits = true;
  if (fdp.ConsumeIntegralInRange(0, 15) == 15 && value.size() < kLimit / 2) {
    auto slack = fdp.ConsumeIntegralInRange<std::size_t>(0, 40000);
    auto over = fdp.ConsumeIntegralInRange<std::size_t>(0, 3) == 3;
    // The value ends `slack` bytes before the limit, or that far past it.
    std::size_t end = over ? kLimit + 1 + slack : kLimit - slack;
    lead = std::string(end - value.size(), ' ');
    after += std::string(fdp.ConsumeIntegralInRange<std::size_t>(1, 40000), 'x');
    fits = !over;
  }
  const std::string body = lead + value + after;
  fits = fits && lead.size() + value.size() <= kLimit;
  Outcome want;
  if (!fits || !content) {
    want = {400, "invalid json body"};
  } else if (expectedFile(*content).empty()) {
    want = {400, "empty content"};
  } else {
    want = {200, expectedFile(*content)};
  }
  const auto seed = fdp.ConsumeIntegral<std::uint64_t>();
  // Tiny pieces only where they stay cheap.
  const std::size_t small = body.size() < 100000 ? 5 : 3000;
  for (std::size_t maxPiece : {std::size_t{0}, small, std::size_t{20000}}) {
    auto got = post(body, maxPiece, seed);
    CHECK(got == want, "body " + show(body.substr(0, 300)) + " (" + std::to_string(body.size()) + " bytes, value " +
                           std::to_string(lead.size()) + ".." + std::to_string(lead.size() + value.size()) +
                           "), pieces up to " + std::to_string(maxPiece) + ": got " + std::to_string(got.status) +
                           " " + show(got.text.substr(0, 200)) + ", want " + std::to_string(want.status) + " " +
                           show(want.text.substr(0, 200)));
  }
}

// Any body: one of the three answers, the same whatever the pieces.
void rawBody(FuzzedDataProvider& fdp) {
  const auto seed = fdp.ConsumeIntegral<std::uint64_t>();
  const auto body = fdp.ConsumeRemainingBytesAsString();
  const auto once = post(body, 0, seed);
  CHECK(once.status == 200 || once.text == "invalid json body" || once.text == "empty content",
        "answer " + std::to_string(once.status) + " " + show(once.text));
  if (once.status == 200) CHECK(!once.text.empty() && once.text.back() == '\n', "saved " + show(once.text));
  for (std::size_t maxPiece : {std::size_t{1}, std::size_t{300}})
    CHECK(post(body, maxPiece, seed) == once, "pieces up to " + std::to_string(maxPiece) + " changed the answer to " + show(body));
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
