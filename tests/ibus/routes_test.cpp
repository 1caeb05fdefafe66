// The /im/ routes of the running agent: the cursor stream and the commit, with an
// independent bus client playing the application.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common.h"
#include "support/inproc.h"

namespace zel::testing {
namespace {

constexpr const char* kIC = "org.freedesktop.IBus.InputContext";

// The agent on its own bus, and a client that acts as an IBus application.
class ImRoutes : public ::testing::Test {
 protected:
  DBusDaemon bus;
  PlatformTree tree;
  Agent agent{Agent::Options{.tree = &tree,
                             .busAddress = bus.address(),
                             .env = {{"SPDLOG_LEVEL", "debug"}, {"DISPLAY", ":0"}},
                             .pathPrefix = "",
                             .waitReady = true}};
  RawClient app{bus.address()};

  std::string create() {
    auto r = app.call("org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.IBus", "CreateInputContext",
                      g_variant_new("(s)", "app"));
    if (!r.ok()) throw std::runtime_error(r.errorText);
    return *bus::asString(bus::child(r.body, 0));
  }
  void icCall(const std::string& path, const char* member, GVariant* args = nullptr) {
    auto r = app.call("org.freedesktop.IBus", path, kIC, member, args);
    if (!r.ok()) throw std::runtime_error(std::string(member) + ": " + r.errorText);
  }
  void cursor(const std::string& path, int x, int y, int w, int h) {
    icCall(path, "SetCursorLocation", g_variant_new("(iiii)", x, y, w, h));
  }
};

// One open cursor stream on a raw socket.
class Stream : public RawStream {
 public:
  explicit Stream(int port) : RawStream(port, RawStream::get("/im/cursor_events")) {}
};

TEST_F(ImRoutes, StreamSendsNothingAtAllUntilAContextIsActive) {
  Stream s(agent.port());
  EXPECT_EQ(s.drain(std::chrono::milliseconds(300)), "");  // not even the status line
  const std::string p = create();
  EXPECT_EQ(s.drain(std::chrono::milliseconds(200)), "");  // created is not active
  icCall(p, "FocusIn");
  EXPECT_EQ(s.waitLines(1), (std::vector<std::string>{"0,0"}));
  const std::string h = s.head();
  EXPECT_TRUE(h.starts_with("HTTP/1.1 200 OK\r\n")) << h;
  EXPECT_NE(h.find("Content-Type: text/plain\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("Transfer-Encoding: chunked"), std::string::npos) << h;
}

TEST_F(ImRoutes, StreamSendsAPositionOnlyWhenXOrYChanges) {
  const std::string one = create(), two = create();
  Stream s(agent.port());
  cursor(one, -1, -1, 5, 5);  // equal to the stream's starting point: no line
  EXPECT_EQ(s.drain(std::chrono::milliseconds(200)), "");
  cursor(one, -5, 10, 2, 20);
  EXPECT_EQ(s.waitLines(1).back(), "-5,10");
  cursor(one, 100, 200, 2, 18);
  s.waitLines(2);
  cursor(one, 100, 200, 2, 30);  // only the height changed
  cursor(two, 100, 200, 9, 9);   // another context at the same point
  s.drain(std::chrono::milliseconds(200));
  icCall(two, "Reset");
  EXPECT_EQ(s.waitLines(3), (std::vector<std::string>{"-5,10", "100,200", "0,0"}));
  s.drain(std::chrono::milliseconds(150));
  EXPECT_EQ(s.lines().size(), 3u);
}

TEST_F(ImRoutes, StreamsWhoseClientsVanishEndAndLeaveNothingBehind) {
  const std::string p = create();
  icCall(p, "FocusIn");
  auto threads = [&] {
    std::ifstream f("/proc/" + std::to_string(agent.pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };
  // The agent keeps one handler thread warm once it has served a request.
  ASSERT_EQ(get(agent.url("/im/commit?text=warm")).status, 200);
  const int before = threads();
  {
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < 16; ++i) streams.push_back(std::make_unique<Stream>(agent.port()));
    for (auto& s : streams) ASSERT_EQ(s->waitLines(1).size(), 1u);
    // Open streams wait on the agent's loop, not on threads: handler threads
    // started for the burst of requests end while the streams stay open.
    int open = threads();
    for (int i = 0; i < 200 && open > before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      open = threads();
    }
    EXPECT_LE(open, before);
  }  // all clients go away at once
  int now = threads();
  for (int i = 0; i < 100 && now > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = threads();
  }
  EXPECT_LE(now, before);
  EXPECT_EQ(get(agent.url("/im/commit?text=still")).status, 200);
}

TEST_F(ImRoutes, CommitBeforeAnyContextIs404) {
  auto r = get(agent.url("/im/commit?text=abc"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(agent.waitForLog("/im/commit failed: COMMIT BUT NO IC!; no input context text=\"abc\""));
}

TEST_F(ImRoutes, CommitSendsExactlyTheTextToTheLastActiveContext) {
  const std::string one = create(), two = create();
  icCall(one, "FocusIn");
  icCall(two, "ProcessKeyEvent", g_variant_new("(uuu)", 0x61u, 38u, 0u));  // two is the last active now
  app.addMatch("type='signal',interface='org.freedesktop.IBus.InputContext',member='CommitText'");
  const std::string big(200000, 'x');
  struct Case {
    std::string query;
    std::string text;
  } cases[] = {
      {"text=abc", "abc"},
      {"", ""},
      {"text=", ""},
      {"text=a+b%20c", "a b c"},
      {"text=%26%2B%3D%3F", "&+=?"},
      {"text=%E4%BD%A0%E5%A5%BD%F0%9F%98%80", "你好😀"},
      {"text=%20%20padded%20%20", "  padded  "},
      {"text=first&text=second", "first"},
      {"text=a%FFb", "a\xEF\xBF\xBD" "b"},    // invalid UTF-8 becomes U+FFFD
      {"text=a%00b", "a\xEF\xBF\xBD" "b"},    // so does NUL, which a bus string cannot hold
      {"text=abc&xid=12345", "abc"},
      {"text=abc&xid=-1", "abc"},
      {"text=abc&xid=abc", "abc"},
      {"text=" + big, big},
  };
  for (const auto& c : cases) {
    auto r = get(agent.url("/im/commit?" + c.query));
    ASSERT_EQ(r.status, 200) << c.query.substr(0, 40) << r.error;
    EXPECT_EQ(r.body, "");
    RawSignal s;
    ASSERT_TRUE(app.waitSignal(s, "CommitText")) << c.query.substr(0, 40);
    EXPECT_EQ(s.path, two);
    EXPECT_EQ(s.body.type(), "(v)");
    auto text = ibus::IBusText::fromVariant(bus::unbox(bus::child(s.body, 0)));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->Text, c.text) << c.query.substr(0, 40);
  }
  EXPECT_EQ(app.pending("CommitText"), 0u);  // one signal per commit
  // The bus connection survived all of it.
  icCall(one, "FocusIn");
  EXPECT_EQ(get(agent.url("/im/commit?text=after")).status, 200);
  RawSignal s;
  ASSERT_TRUE(app.waitSignal(s, "CommitText"));
  EXPECT_EQ(s.path, one);
  EXPECT_TRUE(agent.waitForLog("/im/commit success: text=\"a\\xffb\""));
}

}  // namespace
}  // namespace zel::testing
