// A real GTK 3 application typing through Debian's IBus input-method module
// (libibus) against the running agent, on an X server of its own: committed
// texts land in the focused entry exactly, editing keys that make the toolkit
// reset its input context leave the application alive, and moving the focus
// between two windows moves the commits with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common.h"
#include "piped_child.h"

namespace zel::testing {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kIBusGtkModule = "/usr/lib/x86_64-linux-gnu/gtk-3.0/3.0.0/immodules/im-ibus.so";

// An X server on a display number it picks itself, so tests never collide.
class Xvfb {
 public:
  Xvfb() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 3);
      int nul = ::open("/dev/null", O_RDWR);
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::dup2(nul, 2);
      ::setpgid(0, 0);
      ::execl(kXvfb, kXvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24", "-noreset",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    number_ = readUntil(p[0], "\n", std::chrono::seconds(30));
    ::close(p[0]);
    while (!number_.empty() && number_.back() == '\n') number_.pop_back();
    if (number_.empty()) throw std::runtime_error("Xvfb reported no display");
  }
  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string display() const { return ":" + number_; }

 private:
  pid_t pid_ = -1;
  std::string number_;
};

// Number of UTF-8 code points: GTK counts the cursor position in characters.
long chars(std::string_view s) {
  long n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte offset of the character at position at.
size_t byteOf(std::string_view s, long at) {
  long c = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (c++ == at) return i;
  }
  return s.size();
}

size_t count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

struct Entry {
  long cursor = -1;
  std::string text;  // hex
  bool operator==(const Entry&) const = default;
};

class GtkAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* need : {ZEL_SYSTEM_PYTHON, kXvfb, kXdotool, kIBusGtkModule})
      if (!exists(need)) GTEST_SKIP() << need << " is not installed (scripts/setup-deps.sh installs it)";
    x_ = std::make_unique<Xvfb>();
    writeFile(tree_.machineIdFile(), clientMachineId());
    // The agent names its address file after this display, where the
    // application's libibus looks for it.
    agent_ = std::make_unique<Agent>(Agent::Options{.tree = &tree_,
                                                    .busAddress = bus_.address(),
                                                    .env = {{"SPDLOG_LEVEL", "debug"}, {"DISPLAY", x_->display()}},
                                                    .pathPrefix = "",
                                                    .waitReady = true});
    app_ = std::make_unique<PipedChild>(
        std::vector<std::string>{ZEL_SYSTEM_PYTHON, std::string(ZEL_FIXTURES) + "/ibus/gtk_app.py"},
        std::vector<std::string>{"HOME=" + tree_.home(), "DISPLAY=" + x_->display(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "GTK_IM_MODULE=ibus",
                                 "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "LANG=C.UTF-8", "PATH=/usr/bin:/bin"});
    const auto out = app_->waitFor("READY", std::chrono::seconds(60));
    if (out.find("NOBINDINGS") != std::string::npos) GTEST_SKIP() << "GTK bindings are not installed: " << out;
    ASSERT_NE(out.find("READY"), std::string::npos) << out;
  }

  // Everything that tells why the application is not where it should be.
  std::string why() {
    std::string s = "\napp output:\n" + app_->output();
    if (app_->exited()) s += "\napp ended with status " + std::to_string(app_->status());
    return s + "\nagent log (tail):\n" + agent_->log().substr(agent_->log().size() > 6000 ? agent_->log().size() - 6000 : 0);
  }

  Entry entry(int n) {
    if (!app_->send("text " + std::to_string(n))) return {};
    auto line = app_->nextLine("TEXT " + std::to_string(n) + " ");
    if (!line) return {};
    Entry e;
    const auto sp = line->find(' ');
    e.cursor = std::stol(line->substr(0, sp));
    e.text = line->substr(sp + 1);
    if (e.text == "-") e.text.clear();
    return e;
  }

  // Waits until entry n holds text with the cursor at cursor (characters).
  ::testing::AssertionResult holds(int n, std::string_view text, long cursor) {
    const Entry want{cursor, hex(text)};
    Entry got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      got = entry(n);
      if (got == want || got.cursor < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "entry " << n << " holds " << got.text << " cursor " << got.cursor
                                         << ", want " << want.text << " cursor " << want.cursor << why();
  }

  // Focuses window n and waits until its input context has told the agent.
  ::testing::AssertionResult focus(int n) {
    const size_t before = count(agent_->log(), ": FocusIn called");
    if (!app_->send("focus " + std::to_string(n)) || !app_->nextLine("FOCUSED " + std::to_string(n)))
      return ::testing::AssertionFailure() << "window " << n << " got no focus" << why();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(agent_->log(), ": FocusIn called") <= before) {
      if (std::chrono::steady_clock::now() > deadline)
        return ::testing::AssertionFailure() << "no FocusIn reached the agent" << why();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult commit(std::string_view query) {
    auto r = get(agent_->url("/im/commit?text=" + std::string(query)));
    if (r.status == 200) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "/im/commit answered " << r.status << " " << r.body << why();
  }

  ::testing::AssertionResult key(const char* name) {
    const std::string display = "DISPLAY=" + x_->display();
    pid_t pid = ::fork();
    if (pid == 0) {
      char* envp[] = {const_cast<char*>(display.c_str()), nullptr};
      ::execle(kXdotool, kXdotool, "key", "--clearmodifiers", name, static_cast<char*>(nullptr), envp);
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "xdotool key " << name << " failed: status " << st;
  }

  ::testing::AssertionResult alive() {
    if (app_->send("ping") && app_->nextLine("PONG")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the application no longer answers" << why();
  }

  DBusDaemon bus_;
  PlatformTree tree_;
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<PipedChild> app_;
};

TEST_F(GtkAppTest, CommitsLandExactlyAndEditingKeysLeaveTheAppAlive) {
  ASSERT_TRUE(focus(1));
  const std::pair<std::string, std::string> texts[] = {
      {"hello%20world", "hello world"},
      {"%E4%BD%A0%E5%A5%BD%E4%B8%96%E7%95%8C", "你好世界"},
      {"%F0%9F%98%80%F0%9F%91%8D", "😀👍"},
      {"%26%2B%25", "&+%"},
  };
  std::string want;
  for (const auto& [query, text] : texts) {
    ASSERT_TRUE(commit(query));
    want += text;
    ASSERT_TRUE(holds(1, want, chars(want))) << text;
  }

  // Each key moves the cursor through the toolkit (the agent never consumes a
  // key), which resets the input context; the next commit lands at the cursor.
  struct Step {
    const char* key;
    long cursorAfterKey;  // -1: the end of the text
    std::string query, text;
  } steps[] = {
      {"Home", 0, "%5B", "["},
      {"End", -1, "%5D", "]"},
      {"Left", -2, "%3C", "<"},
      {"Right", -1, "%3E", ">"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(key(s.key));
    const long len = chars(want);
    const long at = s.cursorAfterKey >= 0 ? s.cursorAfterKey : len + 1 + s.cursorAfterKey;
    ASSERT_TRUE(holds(1, want, at)) << "after " << s.key;
    ASSERT_TRUE(commit(s.query)) << s.key;
    want.insert(byteOf(want, at), s.text);
    ASSERT_TRUE(holds(1, want, at + chars(s.text))) << "after " << s.key;
  }
  for (const char* k : {"Up", "Down", "Home", "Left", "End", "Right"}) ASSERT_TRUE(key(k));
  ASSERT_TRUE(holds(1, want, chars(want)));
  EXPECT_TRUE(alive());
  EXPECT_NE(agent_->log().find(": Reset called"), std::string::npos) << "the keys never reset the input context";
}

TEST_F(GtkAppTest, CommitsFollowTheFocusedWindow) {
  ASSERT_TRUE(focus(1));
  ASSERT_TRUE(commit("one"));
  ASSERT_TRUE(holds(1, "one", 3));

  ASSERT_TRUE(focus(2));
  ASSERT_TRUE(commit("two"));
  ASSERT_TRUE(holds(2, "two", 3));
  ASSERT_TRUE(key("Home"));
  ASSERT_TRUE(holds(2, "two", 0));

  ASSERT_TRUE(focus(1));
  ASSERT_TRUE(commit("%E4%B8%89"));
  ASSERT_TRUE(holds(1, "one三", 4));
  EXPECT_TRUE(holds(2, "two", 0)) << "the window that lost the focus got text";
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace zel::testing
