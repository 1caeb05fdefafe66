// /dnd/drop on the real agent, with a stand-in drop tool that records its runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/fake_client.h"
#include "support/harness.h"

namespace zel::testing {
namespace {

namespace fs = std::filesystem;

// One tool run as read back from a record file: the file's NUL-terminated fields give the window
// entry count first, then the window, then every argument in order.
struct ToolRun {
  std::string windowEntries;  // how many TARGET_WINDOW_ID entries the tool was given
  std::string window;
  std::vector<std::string> args;
};

// One PlatformTree and one Agent serve every test in the suite, so state left in the share or
// records would leak between tests; SetUp resets it, and table-driven tests call SetUp again
// before each case.
class Drop : public ::testing::Test {
 protected:
  // DROP_DIR points the drop tool at records(). TARGET_WINDOW_ID is preset to "inherited" so the
  // tests can see the agent replace it rather than add a second entry. The deploy uid "u7" is what
  // makes "u7/.byid" a candidate share prefix.
  static void SetUpTestSuite() {
    tree_ = std::make_unique<PlatformTree>();
    fs::create_directories(records());
    agent_ = std::make_unique<Agent>(Agent::Options{
        .tree = tree_.get(),
        .env = {{"SPDLOG_LEVEL", "debug"},
                {"DROP_DIR", records()},
                {"VORNEKA_APP_DEPLOY_UID", "u7"},
                {"TARGET_WINDOW_ID", "inherited"}}});
  }
  static void TearDownTestSuite() {
    // The agent goes first: it was handed tree_.get(), so the tree has to outlive it.
    agent_.reset();
    tree_.reset();
  }

  void SetUp() override {
    // Every test starts with a working tool, no records and an empty share with .byid.
    fs::remove_all(records());
    fs::create_directories(records());
    fs::remove_all(share());
    // .byid is the default prefix under the share; ChoosesTheFirstSharePrefixThatIsADirectory
    // removes it to build other layouts.
    fs::create_directories(share() + "/.byid");
    // The substring up to the last '/' is the tool's parent directory, pkg/content under the tree
    // root.
    fs::create_directories(tool().substr(0, tool().rfind('/')));
    // Overwriting and restoring mode 0755 undoes AFailingToolFailsTheDrop, whose cases delete the
    // tool or drop its execute bit.
    fs::copy_file(std::string(ZEL_FIXTURES) + "/relay/drop", tool(), fs::copy_options::overwrite_existing);
    ::chmod(tool().c_str(), 0755);
  }

  static std::string records() { return *tree_ / "drops"; }
  static std::string share() { return tree_->root() + "/clientfs"; }
  static std::string tool() { return tree_->root() + "/pkg/content/drop"; }
  // Writes a small file under the share, creating its parents, so that the agent's existence check
  // on that target passes.
  static void plant(const std::string& rel) {
    std::string p = share() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    writeFile(p, "content");
  }

  // Each file becomes its own file_path parameter, in order, and win defaults to "0x2a". Every
  // value is percent-escaped so backslashes, NULs and control bytes reach the agent unchanged,
  // e.g. drop("abc1", {"a b"}) asks for /dnd/drop?client_id=abc1&win=0x2a&file_path=a%20b.
  static HttpReply drop(const std::string& clientID, const std::vector<std::string>& files,
                        const std::string& win = "0x2a") {
    std::string q = "/dnd/drop?client_id=" + queryEscape(clientID) + "&win=" + queryEscape(win);
    for (const auto& f : files) q += "&file_path=" + queryEscape(f);
    return get(agent_->url(q));
  }

  static std::vector<ToolRun> runs() {
    std::vector<ToolRun> out;
    for (const auto& e : fs::directory_iterator(records())) {
      std::string name = e.path().filename();
      // Only finished record.* files count; a name ending in .tmp is skipped.
      if (!name.starts_with("record.") || name.ends_with(".tmp")) continue;
      std::string data = readFile(e.path());
      std::vector<std::string> fields;
      // Splits at each NUL, and bytes after the last NUL are dropped, e.g. "1\0" "0x2a\0/p\0"
      // gives {"1", "0x2a", "/p"}.
      for (size_t i = 0, j; (j = data.find('\0', i)) != std::string::npos; i = j + 1) fields.push_back(data.substr(i, j - i));
      // A record without both the count and the window field is ignored rather than counted as a
      // run.
      if (fields.size() < 2) continue;
      out.push_back({fields[0], fields[1], {fields.begin() + 2, fields.end()}});
    }
    return out;
  }

  static std::unique_ptr<PlatformTree> tree_;
  static std::unique_ptr<Agent> agent_;
};
std::unique_ptr<PlatformTree> Drop::tree_;
std::unique_ptr<Agent> Drop::agent_;

// The client id has its last byte replaced by '0' (abc1 becomes abc0), backslashes become slashes,
// "." and ".." are collapsed, and each result is an absolute path under share/.byid/<id>.
TEST_F(Drop, MapsClientPathsIntoTheClientDirectory) {
  struct Case {
    std::string clientID;
    std::vector<std::string> files;
    std::vector<std::string> targets;  // relative to the share
  } cases[] = {
      {"abc1", {"C:\\Users\\me\\a.txt"}, {".byid/abc0/C:/Users/me/a.txt"}},
      {"abc0", {"C:\\Users\\me\\a.txt"}, {".byid/abc0/C:/Users/me/a.txt"}},
      {"abc1", {"/home/me/b.png"}, {".byid/abc0/home/me/b.png"}},
      {"abc1",
       {"docs\\x y.txt", "C:\\Users\\me\\..\\me\\a.txt", "C:\\\\Users\\.\\me\\a.txt", "/home/me/b.png"},
       {".byid/abc0/docs/x y.txt", ".byid/abc0/C:/Users/me/a.txt", ".byid/abc0/C:/Users/me/a.txt",
        ".byid/abc0/home/me/b.png"}},
      {"abc1", {"\\..\\..\\home\\me\\b.png"}, {".byid/abc0/home/me/b.png"}},  // ".." stops at the root
      {"abc1", {""}, {".byid/abc0"}},                                         // the client's directory itself
      {"abc1", {"-rf"}, {".byid/abc0/-rf"}},                                  // always an absolute path
      {"team/abc1", {"f\xe6\x96\x87.txt"}, {".byid/team/abc0/f\xe6\x96\x87.txt"}},
      {"abc1", {"ctl\t\x01\n\x7f.txt"}, {".byid/abc0/ctl\t\x01\n\x7f.txt"}},  // odd but legal names
  };
  for (const auto& c : cases) {
    // Resetting per case clears the previous case's record, so the single-run check below concerns
    // this case alone.
    SetUp();
    for (const auto& t : c.targets)
      if (t != ".byid/abc0") plant(t);
    // Made explicitly for the empty-path case, whose only target is this directory.
    fs::create_directories(share() + "/.byid/abc0");

    HttpReply r = drop(c.clientID, c.files);
    EXPECT_EQ(r.status, 200) << c.clientID << " " << c.files[0] << "\n" << agent_->log();
    EXPECT_EQ(r.body, "");
    auto got = runs();
    ASSERT_EQ(got.size(), 1u) << c.files[0];
    std::vector<std::string> want;
    for (const auto& t : c.targets) want.push_back(share() + "/" + t);
    EXPECT_EQ(got[0].args, want);
    EXPECT_EQ(got[0].window, "0x2a");
    EXPECT_EQ(got[0].windowEntries, "1");  // the inherited entry is replaced, not doubled
  }
}

// True when the log holds text as a message of logger at level: the line where
// text begins names the logger in brackets and the level before it.
bool logged(const std::string& log, std::string_view logger, std::string_view level, std::string_view text) {
  const std::string tag = "[" + std::string(logger) + "]";
  // Tries every occurrence of text in turn; the head is the part of its line before it, and the
  // logger tag and level are plain substring searches in that head.
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) {
    // With no newline before the match, the match is on the first line, which starts at 0.
    size_t lineStart = log.rfind('\n', p);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string_view head = std::string_view(log).substr(lineStart, p - lineStart);
    if (head.find(tag) != std::string_view::npos && head.find(level) != std::string_view::npos) return true;
  }
  return false;
}

TEST_F(Drop, LogsEachStepOnItsLogger) {
  plant(".byid/abc0/C:/Users/me/a.txt");
  ASSERT_EQ(drop("abc1", {"C:\\Users\\me\\a.txt"}).status, 200);
  // The reply can come back before the success line is logged, so the test waits for it before
  // reading the log.
  ASSERT_TRUE(agent_->waitForLog("/dnd/drop success"));
  const std::string log = agent_->log();
  const std::string target = share() + "/.byid/abc0/C:/Users/me/a.txt";
  struct Line {
    std::string logger, level, text;
  } lines[] = {
      {"main", "debug", "/dnd/drop request: method=GET remote=127.0.0.1:"},
      {"main", "debug", "/dnd/drop params: client_id=\"abc1\" win=\"0x2a\" files=1"},
      {"xdnd", "info", "DROP to 0x2a \n"},
      {"xdnd", "info", "DROP convert \"C:\\\\Users\\\\me\\\\a.txt\" to \"" + target + "\""},
      {"main", "info", "/dnd/drop success: client_id=\"abc1\" win=\"0x2a\" files=1"},
  };
  for (const auto& l : lines) EXPECT_TRUE(logged(log, l.logger, l.level, l.text)) << l.text << "\n" << log;
}

// Prefixes are tried in order: .byid, then <deploy uid>/.byid, then the share root itself. Only a
// directory qualifies, and a link that leads to one counts.
TEST_F(Drop, ChoosesTheFirstSharePrefixThatIsADirectory) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;  // made under the share; "link" makes .byid a link to elsewhere
    std::string prefix;
  } cases[] = {
      {"byid", {".byid"}, ".byid/"},
      {"byid and deploy", {".byid", "u7/.byid"}, ".byid/"},
      {"deploy only", {"u7/.byid"}, "u7/.byid/"},
      {"neither", {}, ""},
      {"byid is a file", {"u7/.byid", "file:.byid"}, "u7/.byid/"},
      {"byid is a link to a directory", {"link:.byid"}, ".byid/"},
  };
  for (const auto& c : cases) {
    SetUp();
    // SetUp made .byid, but each case builds its own layout.
    fs::remove_all(share() + "/.byid");
    for (const auto& d : c.dirs) {
      if (d.starts_with("file:")) {
        writeFile(share() + "/" + d.substr(5), "");
      } else if (d.starts_with("link:")) {
        fs::create_directories(*tree_ / "elsewhere");
        fs::create_directory_symlink(*tree_ / "elsewhere", share() + "/" + d.substr(5));
      } else {
        fs::create_directories(share() + "/" + d);
      }
    }
    // For "neither" the prefix is empty, so the file lands at share/abc0/a.txt.
    plant(c.prefix + "abc0/a.txt");
    HttpReply r = drop("abc1", {"a.txt"});
    EXPECT_EQ(r.status, 200) << c.name << "\n" << agent_->log();
    auto got = runs();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].args, std::vector<std::string>{share() + "/" + c.prefix + "abc0/a.txt"}) << c.name;
  }
}

// Every case must answer 400 with an empty body and start no tool run.
TEST_F(Drop, RefusesAnythingOutsideTheClientDirectory) {
  struct Case {
    std::string clientID;
    std::vector<std::string> files;
  } cases[] = {
      {"abc1", {"..\\..\\x"}},
      {"abc1", {"../../x"}},
      {"abc1", {"..\\other0\\secret"}},  // another client's files
      {"abc1", {"C:..\\..\\..\\x"}},
      {"abc1", {"a\\..\\..\\..\\x"}},
      {"abc1", {"ok.txt", "..\\..\\x"}},  // one bad path spoils the whole drop
      {"abc1", {std::string("..\0x", 4)}},  // a NUL would cut "abc0/.." out of the check
      {"../x1", {"f"}},                    // the id itself climbs out of .byid
      {"a/../../x1", {"f"}},
      {"../1", {"f"}},
      {std::string("..\0" "1", 4), {"f"}},
  };
  for (const auto& c : cases) {
    SetUp();
    // Decoys sit where each bad input would land if it were let through. "..\\..\\x" from
    // .byid/abc0 reaches share/x. The id "../x1" normalizes to "../x0", so file f is share/x0/f.
    // "../1" becomes "../0", which is share/0/f.
    for (const char* p : {"x", "other0/secret", ".byid/abc0/ok.txt", ".byid/other0/secret", "x0/f", "0/f"}) plant(p);
    // The escaped form is used in messages because some ids and paths hold a NUL.
    const std::string id = queryEscape(c.clientID);
    HttpReply r = drop(c.clientID, c.files);
    EXPECT_EQ(r.status, 400) << id << " " << queryEscape(c.files.back());
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(runs().empty()) << id << " " << queryEscape(c.files.back());
  }
  EXPECT_TRUE(agent_->waitForLog("/dnd/drop failed: DROP FAILED client_id=\"../x1\" win=\"0x2a\" err="));
}

// Links in the share are the client's to make: a file counts by where it
// really is, and the client's directory by where it really is.
TEST_F(Drop, FilesCountByWhereTheirLinksLead) {
  struct Case {
    std::string label;
    std::string clientID;
    std::string file;
    long status;
  } cases[] = {
      {"a link to a file of the client", "abc1", "in", 200},
      {"a link up and back into the client", "abc1", "sub/back", 200},
      {"the client's directory, itself a link", "lnk1", "ok.txt", 200},
      {"a link to the share above the client", "abc1", "out", 400},
      {"a link to another client", "abc1", "other", 400},
      {"an absolute link out of the share", "abc1", "abs", 400},
      {"a directory link to another client", "abc1", "otherdir/secret", 400},
      {"no client id: the whole share", "", ".byid/abc0/ok.txt", 400},
      {"no client id, a file at the top", "", "x", 400},
      {"a client id of dots", ".", "ok.txt", 400},
      {"a client id of two dots", "..", "ok.txt", 400},
      {"a client id of three dots", "...", "ok.txt", 400},
  };
  for (const auto& c : cases) {
    SetUp();
    // The dotted-id decoys exist so that refusal comes from the id check and not from a missing
    // file. "" stays "", so .byid itself holds .byid/abc0/ok.txt. "." becomes "0", ".." becomes
    // ".0", and "..." becomes "..0".
    for (const char* p : {".byid/x", ".byid/.byid/abc0/ok.txt", ".byid/abc0/ok.txt", ".byid/abc0/sub/f",
                          ".byid/other0/secret", "real/lnk0/ok.txt", ".byid/0/ok.txt", ".byid/.0/ok.txt",
                          ".byid/..0/ok.txt"})
      plant(p);
    // Link targets are relative to the link's own directory. lnk0 leads to real/lnk0 outside
    // .byid, yet client "lnk1" is accepted because its directory is judged by where it resolves.
    const std::pair<const char*, const char*> links[] = {
        {".byid/abc0/in", "ok.txt"},
        {".byid/abc0/sub/back", "../ok.txt"},
        {".byid/abc0/out", "../x"},
        {".byid/abc0/other", "../other0/secret"},
        {".byid/abc0/abs", "/etc/hostname"},
        {".byid/abc0/otherdir", "../other0"},
        {".byid/lnk0", "../real/lnk0"},
    };
    for (const auto& [at, to] : links) fs::create_symlink(to, share() + "/" + at);
    HttpReply r = drop(c.clientID, {c.file});
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << agent_->log();
    EXPECT_EQ(runs().size(), c.status == 200 ? 1u : 0u) << c.label;
  }
  EXPECT_TRUE(agent_->waitForLog("/dnd/drop failed: DROP FAILED client_id=\"\" win=\"0x2a\" err=invalid client id \"\""));
}

TEST_F(Drop, VerifiesEveryFileBeforeTheToolRuns) {
  plant(".byid/abc0/one.txt");
  plant(".byid/abc0/three.txt");
  // two.txt is never planted, so the failure comes between two valid files.
  HttpReply r = drop("abc1", {"one.txt", "two.txt", "three.txt"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  // Although one.txt is valid, nothing runs: every file is checked before the tool starts.
  EXPECT_TRUE(runs().empty());
  const std::string missing = share() + "/.byid/abc0/two.txt";
  const std::string err = "stat " + missing + ": no such file or directory";
  EXPECT_TRUE(agent_->waitForLog("target file \"" + missing + "\" isn't exists, err:" + err)) << agent_->log();
  EXPECT_TRUE(agent_->waitForLog("/dnd/drop failed: DROP FAILED client_id=\"abc1\" win=\"0x2a\" err=" + err));
  // Conversion stops at the missing file.
  EXPECT_EQ(agent_->log().find("DROP convert \"three.txt\""), std::string::npos);
}

TEST_F(Drop, WithoutFilesTheToolRunsWithoutArguments) {
  // Built by hand because drop() always adds a win parameter; here neither win nor any file_path
  // is sent.
  HttpReply r = get(agent_->url("/dnd/drop?client_id=abc1"));
  EXPECT_EQ(r.status, 200);
  auto got = runs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].args.empty());
  EXPECT_EQ(got[0].window, "");  // win absent: set, but empty
  EXPECT_EQ(got[0].windowEntries, "1");
}

TEST_F(Drop, PassesALongListInOrder) {
  std::vector<std::string> files, want;
  // Numbers run from 299 down to 0 so that a sorted order would not pass by accident; each name
  // also carries a space and a backslash.
  for (int i = 0; i < 300; ++i) {
    std::string name = "dir\\file " + std::to_string(299 - i) + ".txt";
    files.push_back(name);
    plant(".byid/abc0/dir/file " + std::to_string(299 - i) + ".txt");
    want.push_back(share() + "/.byid/abc0/dir/file " + std::to_string(299 - i) + ".txt");
  }
  HttpReply r = drop("abc1", files);
  EXPECT_EQ(r.status, 200) << r.error;
  auto got = runs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, want);
  EXPECT_TRUE(agent_->waitForLog("/dnd/drop success: client_id=\"abc1\" win=\"0x2a\" files=300"));
}

TEST_F(Drop, AFailingToolFailsTheDrop) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // A substring expected in the failure log line.
    std::string err;
  } cases[] = {
      {"exit 3", [] { writeFile(records() + "/exit", "3"); }, "err=exit status 3"},
      {"signal", [] { writeFile(records() + "/signal", "TERM"); }, "err=signal: terminated"},
      {"absent", [] { fs::remove(tool()); }, "err=fork/exec " + tool() + ": no such file or directory"},
      {"not executable", [] { ::chmod(tool().c_str(), 0644); }, "err=fork/exec " + tool() + ": permission denied"},
  };
  for (const auto& c : cases) {
    SetUp();
    plant(".byid/abc0/a.txt");
    c.arrange();
    // The case name is sent as win, which ties each failure log line to its case.
    HttpReply r = drop("abc1", {"a.txt"}, c.name);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(agent_->waitForLog("/dnd/drop failed: DROP FAILED client_id=\"abc1\" win=\"" + c.name + "\" " + c.err))
        << c.name << "\n" << agent_->log();
  }
}

}  // namespace
}  // namespace zel::testing
