// /client/switch and /client/screenshot on the real agent, with a stand-in client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "relay/fake_client.h"
#include "support/harness.h"

namespace zel::testing {
namespace {

// The agent must reach the stand-in directly, whatever proxy this machine uses.
std::map<std::string, std::string> directEnv() {
  // Both cases of each proxy variable are set to empty so none can point the agent at a proxy;
  // HonoursTheProxyOfTheEnvironment sets http_proxy on a copy.
  std::map<std::string, std::string> env{{"SPDLOG_LEVEL", "debug"}};
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"})
    env[v] = "";
  return env;
}

size_t count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  // The search resumes one byte after each match, so overlapping matches each count.
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The agent and its current client URL are shared by all tests in the suite, so each test switches
// to the client it needs first. Setup runs client, tree, agent, and teardown runs in reverse.
class Screenshot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    client_ = std::make_unique<FakeClient>();
    tree_ = std::make_unique<PlatformTree>();
    agent_ = std::make_unique<Agent>(Agent::Options{.tree = tree_.get(), .env = directEnv()});
  }
  static void TearDownTestSuite() {
    agent_.reset();
    tree_.reset();
    client_.reset();
  }

  static void switchTo(const std::string& cid) {
    HttpReply r = get(agent_->url("/client/switch?cid=" + queryEscape(cid)));
    // A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_EQ(r.status, 200) << r.error;
    ASSERT_EQ(r.body, "");
  }
  static HttpReply shot() { return get(agent_->url("/client/screenshot")); }

  static std::unique_ptr<FakeClient> client_;
  static std::unique_ptr<PlatformTree> tree_;
  static std::unique_ptr<Agent> agent_;
};
std::unique_ptr<FakeClient> Screenshot::client_;
std::unique_ptr<PlatformTree> Screenshot::tree_;
std::unique_ptr<Agent> Screenshot::agent_;

TEST_F(Screenshot, AnswersNotFoundWhileNoClientIsSet) {
  HttpReply r = shot();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "No any connected client");
  EXPECT_TRUE(agent_->waitForLog("/client/screenshot rejected: no connected client"));

  // The agent appends /s/pwo/screenshot to this base, and the client answers that path with a PNG.
  switchTo(client_->base("/png"));
  EXPECT_EQ(shot().status, 200);

  // An absent cid and an empty one both mean "no client" again.
  for (const char* unset : {"/client/switch", "/client/switch?cid="}) {
    ASSERT_EQ(get(agent_->url(unset)).status, 200);
    EXPECT_EQ(shot().status, 404) << unset;
    switchTo(client_->base("/png"));
  }
}

TEST_F(Screenshot, SwitchLogsTheURLQuoted) {
  switchTo("http://x/\"q\"\n");
  // The expected log escapes the quotes and the newline inside the quoted URL.
  EXPECT_TRUE(agent_->waitForLog("/client/switch set current_client_url=\"http://x/\\\"q\\\"\\n\""));
}

TEST_F(Screenshot, CopiesTheClientBodyWithStatus200AndASniffedType) {
  const std::string png = [] {
    // Fetched straight from the client to learn the exact bytes the agent must relay.
    HttpReply direct = get(client_->base("/png/s/pwo/screenshot"));
    return direct.body;
  }();
  ASSERT_GT(png.size(), 512u);
  struct Case {
    std::string path, body, type, status;
  } cases[] = {
      {"/png", png, "image/png", "200 OK"},
      // The client's own status and type are not passed on.
      {"/notfound", "no screenshot here", "text/plain; charset=utf-8", "404 Not Found"},
      {"/empty", "", "", "204 No Content"},
      {"/redirect/3", png, "image/png", "200 OK"},
      {"/redirect/10", png, "image/png", "200 OK"},
  };
  for (const auto& c : cases) {
    switchTo(client_->base(c.path));
    HttpReply r = shot();
    EXPECT_EQ(r.status, 200) << c.path << " " << r.error;
    EXPECT_TRUE(r.body == c.body) << c.path << ": " << r.body.size() << " bytes, want " << c.body.size();
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_TRUE(agent_->waitForLog("/client/screenshot proxy target=" + client_->base(c.path) + "/s/pwo/screenshot"));
    EXPECT_TRUE(agent_->waitForLog("/client/screenshot proxy response: status=" + c.status)) << c.path;
  }
}

TEST_F(Screenshot, RequestsTheJoinedAddressWithTheQueryAndNoHeadersOfItsOwn) {
  struct Case {
    std::string base, requestLine;
  } cases[] = {
      {"/echo", "GET /echo/s/pwo/screenshot HTTP/1.1"},
      {"/echo/", "GET /echo/s/pwo/screenshot HTTP/1.1"},
      {"//echo/./a/../b//?x=1&y=%20#frag", "GET /echo/b/s/pwo/screenshot?x=1&y=%20 HTTP/1.1"},
      {"", "GET /s/pwo/screenshot HTTP/1.1"},
  };
  for (const auto& c : cases) {
    switchTo(client_->base(c.base));
    HttpReply r = shot();
    EXPECT_EQ(r.status, 200) << c.base;
    // /echo answers with the request it got, so its first line is the request line the agent sent.
    EXPECT_EQ(r.body.substr(0, r.body.find('\n')), c.requestLine) << c.base;
    EXPECT_EQ(r.body.find("User-Agent"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("Accept-Encoding"), std::string::npos) << r.body;
  }
}

TEST_F(Screenshot, AnswersBadGatewayWhenTheClientCannotBeFetched) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(client_->port());
  const std::string cases[] = {
      hostPort + "/png",                          // no scheme: never guessed
      "not a url",
      "http://[::1",
      "http://" + hostPort + "/png/a b",          // a space does not parse
      "http://" + hostPort + "/png\r\nX-Injected: 1",
      "file:///etc/passwd",
      "ftp://" + hostPort + "/png",
      "gopher://" + hostPort + "/png",
      "http://127.0.0.1:" + std::to_string(freePort()) + "/",  // nobody listens
      "http://" + hostPort + "/loop",
      "http://" + hostPort + "/redirect/11",      // one redirect too many
      "http://" + hostPort + "/tofile",           // a redirect may not leave http(s)
  };
  for (const auto& cid : cases) {
    // Comparing before and after shows each case adds exactly one failure line.
    size_t before = count(agent_->log(), "/client/screenshot proxy failed: ");
    switchTo(cid);
    HttpReply r = shot();
    EXPECT_EQ(r.status, 502) << cid;
    EXPECT_EQ(r.body, "") << cid;
    EXPECT_FALSE(r.has("content-type")) << cid;
    EXPECT_EQ(count(agent_->log(), "/client/screenshot proxy failed: "), before + 1) << cid;
  }
  // The client never saw the injected header or the path with a space, so both were refused before
  // any request was sent.
  EXPECT_EQ(client_->events().find("X-Injected"), std::string::npos);
  EXPECT_EQ(client_->events().find("/png/a b"), std::string::npos);

  switchTo(client_->base("/png"));
  EXPECT_EQ(shot().status, 200);
}

TEST_F(Screenshot, StreamsTheBodyAsItArrivesAndStopsWhenTheReaderLeaves) {
  switchTo(client_->base("/slow"));
  int fd = connectTo(agent_->port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /client/screenshot HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The client's body never ends, so these lines can only come from a copy made as it arrives.
  std::string got = readUntil(fd, "line 8 ", std::chrono::seconds(20));
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << got;

  // A switch during the copy concerns later screenshots only: lines go on
  // arriving after it. (The first 2 KiB are held back for sniffing and framing,
  // so the first read may already hold several lines.)
  const auto lastLine = got.rfind("line ", got.rfind('\n'));  // the last complete line
  const int seen = std::stoi(got.substr(lastLine + 5));
  switchTo(client_->base("/png"));
  const std::string later = "line " + std::to_string(seen + 4) + " ";
  got = readUntil(fd, later, std::chrono::seconds(20));
  EXPECT_NE(got.find(later), std::string::npos);

  ::close(fd);
  // Closing the socket must end the agent's copy, which the client records as its reader leaving.
  EXPECT_TRUE(client_->waitForEvent("slow: reader gone"));
}

TEST_F(Screenshot, GivesUpAWaitingRequestWhenTheReaderLeaves) {
  switchTo(client_->base("/stall"));
  int fd = connectTo(agent_->port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /client/screenshot HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // Waiting until the client holds the request ensures the close happens while the agent is still
  // waiting.
  ASSERT_TRUE(client_->waitForEvent("GET /stall/s/pwo/screenshot"));
  ::close(fd);
  EXPECT_TRUE(client_->waitForEvent("stall: reader gone"));
}

TEST_F(Screenshot, RelaysAHugeBodyWhole) {
  // 48 MiB, where each byte i holds i mod 256.
  const size_t size = 48u << 20;
  switchTo(client_->base("/huge/" + std::to_string(size)));
  HttpReply r = shot();
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  ASSERT_EQ(r.body.size(), size);
  size_t wrong = 0;
  for (size_t i = 0; i < size; ++i) wrong += static_cast<unsigned char>(r.body[i]) != (i & 0xFF);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(Screenshot, ABodyCutShortDoesNotLookComplete) {
  switchTo(client_->base("/cut"));
  HttpReply r = shot();
  // A non-empty error means the reader saw the transfer end early instead of receiving a body that
  // looks whole.
  EXPECT_NE(r.error, "") << "a truncated copy was delivered as complete, " << r.body.size() << " bytes";
  EXPECT_LE(r.body.size(), 1000u);
  EXPECT_TRUE(agent_->waitForLog("/client/screenshot proxy copy failed: "));

  // The agent keeps serving.
  switchTo(client_->base("/png"));
  EXPECT_EQ(shot().status, 200);
}

TEST(ScreenshotProxy, HonoursTheProxyOfTheEnvironment) {
  FakeClient proxy;
  PlatformTree tree;
  auto env = directEnv();
  // A second FakeClient serves as the proxy.
  env["http_proxy"] = proxy.base();
  Agent agent({.tree = &tree, .env = env});
  ASSERT_EQ(get(agent.url("/client/switch?cid=" + queryEscape("http://client.invalid/x?y=1"))).status, 200);
  HttpReply r = get(agent.url("/client/screenshot"));
  EXPECT_EQ(r.status, 200);
  // The proxy got the full joined URL, with the query moved after the new path; client.invalid
  // itself is never contacted.
  EXPECT_EQ(r.body, "proxied http://client.invalid/x/s/pwo/screenshot?y=1");
}

}  // namespace
}  // namespace zel::testing
