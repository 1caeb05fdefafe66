// /app/list, /app/default and the launch routes against the real agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_env.h"

namespace fs = std::filesystem;
using namespace zel::apps::testing;
using nlohmann::ordered_json;

namespace {

// Checks status, the exact body bytes (including the trailing newline) and the content type
// together. On a status mismatch it prints the reply's body and transport error to show why.
void expectJSON(const HttpReply& r, long status, const std::string& body) {
  EXPECT_EQ(r.status, status) << r.body << r.error;
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("content-type"), "application/json");
}

// Plain-text replies are checked only for status and body here; callers that care about the
// content type check it themselves.
void expectText(const HttpReply& r, long status, const std::string& body) {
  EXPECT_EQ(r.status, status) << r.error;
  EXPECT_EQ(r.body, body);
}

// Returns an empty string when the path is missing or is not a symlink, because the error_code
// overload reports failure through ec instead of throwing. A comparison against an expected target
// then simply fails.
std::string linkText(const std::string& p) {
  std::error_code ec;
  return fs::read_symlink(p, ec).string();
}

bool gone(int pid) {
  // Neither running nor a zombie: the waiter has reaped it.
  return !fs::exists("/proc/" + std::to_string(pid));
}

}  // namespace

// An empty apps root lists nothing, has an empty default and gets no default link. Once "wps" is
// present it becomes the default without being set.
TEST(AppList, EmptyRootAndWpsFallback) {
  AppEnv env;
  expectJSON(get(env.url("/app/list")), 200, "{\"apps\":[],\"default\":\"\"}\n");
  EXPECT_FALSE(exists(env.apps("default")));

  env.tree.addApp("wps");
  env.tree.addApp("a<b>");  // fails the name rule, never listed
  env.tree.addApp("zed");
  auto r = get(env.url("/app/list"));
  // Only the two valid names appear, each with exec pointing at its own AppRun, and default is
  // "wps".
  expectJSON(r, 200,
             "{\"apps\":[{\"name\":\"wps\",\"exec\":\"" + env.apps("wps/AppRun") + "\"},{\"name\":\"zed\",\"exec\":\"" +
                 env.apps("zed/AppRun") + "\"}],\"default\":\"wps\"}\n");
  // Listing by itself is expected to create the default link pointing at the wps directory.
  EXPECT_EQ(linkText(env.apps("default")), env.apps("wps"));
  EXPECT_TRUE(env.agent->waitForLog("/app/list response: apps=2 default=\"wps\""));
  // Only the address prefix is matched because the client port changes from run to run.
  EXPECT_TRUE(env.agent->waitForLog("/app/list request: method=GET remote=127.0.0.1:"));
}

TEST(AppList, MethodsAndPaths) {
  AppEnv env;
  auto head = http("HEAD", env.url("/app/list"));
  // HEAD is refused with 405 just like POST.
  EXPECT_EQ(head.status, 405);
  auto post = http("POST", env.url("/app/list"));
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  // A refused method on this route is logged at warning level; compare the info level expected for
  // /app/default below.
  EXPECT_EQ(logLevelOf(*env.agent, "/app/list rejected: method=POST"), "warning");
  // A trailing slash is a different path and gets 404, not the list.
  EXPECT_EQ(get(env.url("/app/list/")).status, 404);
}

TEST(AppDefault, GetSetAndRefusals) {
  AppEnv env;
  env.tree.addApp("foo");
  env.tree.addApp("bar");
  // With no link yet, the default is the empty string, not an error.
  expectJSON(get(env.url("/app/default")), 200, "{\"default\":\"\"}\n");

  // esc percent-encodes the spaces, and the agent is expected to trim them, so "  foo " sets
  // "foo".
  expectJSON(post(env.url("/app/default?name=" + esc("  foo "))), 200, "{\"default\":\"foo\"}\n");
  EXPECT_TRUE(env.agent->waitForLog("/app/default set success: default=\"foo\""));
  EXPECT_EQ(linkText(env.apps("default")), env.apps("foo"));
  expectJSON(get(env.url("/app/default")), 200, "{\"default\":\"foo\"}\n");
  // The list route reports the same default as /app/default.
  auto list = ordered_json::parse(get(env.url("/app/list")).body);
  EXPECT_EQ(list["default"], "foo");

  // Each query must fail with 400 and a plain-text body. An empty or absent name is "missing". The
  // reserved name "default", a ".." path and a non-ASCII name are "invalid". A well-formed unknown
  // name is "not found".
  struct Case {
    std::string query, body;
  } refusals[] = {
      {"name=", "missing name"},
      {"", "missing name"},
      {"name=default", "invalid name"},
      {"name=" + esc("../foo"), "invalid name"},
      {"name=" + esc("caf\xc3\xa9"), "invalid name"},
      {"name=x", "app \"x\" not found"},
  };
  for (const auto& c : refusals) {
    auto r = post(env.url("/app/default?" + c.query));
    expectText(r, 400, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.query;
  }
  // Only the last refusal gets as far as the lookup, so its log line carries both the name and the
  // error.
  EXPECT_TRUE(env.agent->waitForLog("/app/default set failed: name=\"x\" err=app \"x\" not found"));
  // The body is never read for the name.
  expectText(http("POST", env.url("/app/default"), "name=bar", {"Content-Type: application/x-www-form-urlencoded"}),
             400, "missing name");
  // None of the refusals touched the link set earlier.
  EXPECT_EQ(linkText(env.apps("default")), env.apps("foo"));

  auto put = http("PUT", env.url("/app/default"));
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
  // Unlike /app/list, a wrong method on this route logs at info level.
  EXPECT_EQ(logLevelOf(*env.agent, "/app/default rejected: method=PUT"), "info");

  // A plain directory in place of the link.
  fs::remove(env.apps("default"));
  // The agent must refuse to replace a real directory at the link path and name it in the body.
  fs::create_directories(env.apps("default"));
  expectText(post(env.url("/app/default?name=bar")), 400,
             "\"" + env.apps("default") + "\" exists and is not a symlink");
}

// Three ways to pick the executable. A plain app runs AppRun. An executable AppRun.wrapper (0755)
// is preferred. A wrapper without execute bits (0644) is passed over, so AppRun is used.
TEST(AppLaunch, StartsXpraAndReapsIt) {
  AppEnv env;
  env.tree.addApp("foo");
  env.tree.addApp("wrapped");
  writeFile(env.apps("wrapped/AppRun.wrapper"), "#!/bin/sh\n", 0755);
  env.tree.addApp("lazy");
  writeFile(env.apps("lazy/AppRun.wrapper"), "#!/bin/sh\n", 0644);

  struct Case {
    std::string name, exec;
  } cases[] = {{"foo", env.apps("foo/AppRun")},
               {" wrapped\t", env.apps("wrapped/AppRun.wrapper")},
               {"lazy", env.apps("lazy/AppRun")}};
  // The " wrapped\t" case shows the appname is trimmed before lookup.
  for (const auto& c : cases) {
    auto r = get(env.url("/app/launch?appname=" + esc(c.name)));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto j = ordered_json::parse(r.body);
    // Rebuilding the whole body from the parsed pid checks key order and formatting exactly, not
    // just the values.
    EXPECT_EQ(r.body, "{\"exec\":\"" + c.exec + "\",\"pid\":" + std::to_string(j["pid"].get<int>()) + "}\n");
    int pid = j["pid"];
    // err=<nil> in the exit log means xpra ended cleanly; reaping can only be checked after this
    // line appears.
    ASSERT_TRUE(env.agent->waitForLog("/app/launch app exited: pid=" + std::to_string(pid) + " cmd=\"" + c.exec +
                                      "\" err=<nil>"));
    EXPECT_TRUE(gone(pid)) << "left a zombie";
  }
  auto calls = env.xpraCalls();
  // One xpra call per successful launch.
  ASSERT_EQ(calls.size(), 3u);
  // The first call passes control, display :0, start-child and the exec path, with no extra
  // arguments.
  EXPECT_EQ(calls[0].second.size(), 4u);
  for (auto& [pid, args] : calls) EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
                                            (std::vector<std::string>{"control", ":0", "start-child"}));
  EXPECT_TRUE(env.agent->waitForLog("/app/launch started: pid="));
  EXPECT_TRUE(env.agent->waitForLog("/app/launch start: appname=\"foo\" exec=\"" + env.apps("foo/AppRun") +
                                    "\" xpra=\"" + std::string(ZEL_FIXTURES) + "/apps/bin/xpra\""));
}

// xpra is told to block and then exit 3. The reply must come while xpra still runs, and the
// failure shows up only in the log.
TEST(AppLaunch, AnswersBeforeXpraEndsAndLogsItsFailure) {
  AppEnv env;
  env.tree.addApp("foo");
  env.xpraDoes("hold", "");
  env.xpraDoes("exit", "3");
  auto r = post(env.url("/app/launch?appname=foo"));
  ASSERT_EQ(r.status, 200);
  int pid = ordered_json::parse(r.body)["pid"];
  // Checked right after the reply: nothing about the exit may be logged yet.
  EXPECT_EQ(env.agent->log().find("app exited"), std::string::npos);
  EXPECT_FALSE(gone(pid)) << "xpra is still held, so the reply did not wait for it";
  env.xpraDoes("release", "");
  // The log reports the nonzero exit as "exit status 3", although the HTTP reply already said 200.
  ASSERT_TRUE(env.agent->waitForLog("/app/launch app exited: pid=" + std::to_string(pid) + " cmd=\"" +
                                    env.apps("foo/AppRun") + "\" err=exit status 3"));
  EXPECT_TRUE(gone(pid));
}

TEST(AppLaunch, DefaultThroughTheLink) {
  AppEnv env;
  env.tree.addApp("foo");
  ASSERT_EQ(post(env.url("/app/default?name=foo")).status, 200);
  auto r = get(env.url("/app/launch?appname=default"));
  ASSERT_EQ(r.status, 200);
  // The exec path goes through the default link rather than resolving it to foo/AppRun.
  EXPECT_EQ(ordered_json::parse(r.body)["exec"], env.apps("default/AppRun"));
  // Let xpra finish before its control directory goes away.
  EXPECT_TRUE(env.agent->waitForLog("/app/launch app exited: pid="));
}

TEST(AppLaunch, Refusals) {
  AppEnv env;
  env.tree.addApp("foo");
  // Per the refusal below, this app is expected to have no launchable executable.
  env.tree.addApp("nolaunch", 0);
  ASSERT_EQ(post(env.url("/app/default?name=foo")).status, 200);
  // An absent appname is refused even though a default exists, unlike /app/launch-with-args.
  // Whitespace-only names count as "invalid" here, not "missing". A slash, "..", 129 characters
  // and a byte outside UTF-8 are all refused.
  struct Case {
    std::string query;
    long status;
    std::string body;
  } cases[] = {
      {"", 400, "missing appname"},  // even with a default app
      {"appname=", 400, "missing appname"},
      {"appname=%20%20", 400, "invalid appname"},
      {"appname=" + esc("a/b"), 400, "invalid appname"},
      {"appname=..", 400, "invalid appname"},
      {"appname=" + esc(std::string(129, 'a')), 400, "invalid appname"},
      {"appname=%FF", 400, "invalid appname"},
      {"appname=nolaunch", 400, "executable for \"nolaunch\" not found"},
      {"appname=absent", 400, "executable for \"absent\" not found"},
  };
  for (const auto& c : cases) expectText(get(env.url("/app/launch?" + c.query)), c.status, c.body);
  EXPECT_TRUE(env.agent->waitForLog("/app/launch rejected: missing appname"));
  EXPECT_TRUE(env.agent->waitForLog("/app/launch rejected: invalid appname=\"a/b\""));
  // The raw 0xFF byte appears escaped in the log.
  EXPECT_TRUE(env.agent->waitForLog("/app/launch rejected: invalid appname=\"\\xff\""));
  EXPECT_TRUE(env.agent->waitForLog("/app/launch executable missing: appname=\"nolaunch\" err=executable not found"));
  EXPECT_EQ(http("DELETE", env.url("/app/launch?appname=foo")).status, 405);
  // No refusal may start xpra.
  EXPECT_TRUE(env.xpraCalls().empty());
}

TEST(AppLaunch, XpraMissingFromPath) {
  // The agent runs without xpra on PATH, so both launch routes answer 502.
  AppEnv env(AppEnv::Opts{.xpraOnPath = false, .env = {}});
  env.tree.addApp("foo");
  expectText(get(env.url("/app/launch?appname=foo")), 502, "xpra not found in PATH");
  expectText(get(env.url("/app/launch-with-args?appname=foo")), 502, "xpra not found in PATH");
  EXPECT_TRUE(env.agent->waitForLog("/app/launch xpra missing: "));
  // The two routes log the same condition under different wording.
  EXPECT_TRUE(env.agent->waitForLog("/app/launch-with-args rejected: err=xpra not found in PATH"));
}

TEST(AppLaunchWithArgs, ArgumentsReachXpraExactly) {
  AppEnv env;
  env.tree.addApp("foo");
  // Quotes, shell metacharacters, a newline and raw bytes must reach xpra as one argv entry,
  // unchanged.
  const std::string weird = "it's \"quoted\" $HOME `x` ; rm -rf /\nline2\x01\xfe";
  // Trace: "  -a " trims to "-a". The empty and whitespace-only args are dropped. "b", "with
  // space" and weird pass through. Only the first file, trimmed to "/x y", is appended after the
  // args; the second file is ignored.
  const std::string query = "appname=foo&arg=" + esc("  -a ") + "&arg=&arg=" + esc(" \t ") + "&arg=b&arg=" +
                            esc("with space") + "&arg=" + esc(weird) + "&file=" + esc("  /x y ") +
                            "&file=ignored";
  // xpra is made to print "ok\n"; the reply's output field holds it without the newline.
  env.xpraDoes("stdout", "ok\n");
  auto r = get(env.url("/app/launch-with-args?" + query));
  ASSERT_EQ(r.status, 200) << r.body;
  auto calls = env.xpraCalls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> want{"control", ":0", "start-child", env.apps("foo/AppRun"), "-a", "b",
                                      "with space", weird, "/x y"};
  EXPECT_EQ(calls[0].second, want);
  ordered_json expect{{"appname", "foo"},
                      {"args", {"-a", "b", "with space", weird, "/x y"}},
                      {"exec", env.apps("foo/AppRun")},
                      {"output", "ok"},
                      {"pid", calls[0].first}};
  // allow_exceptions=false turns a malformed body into a discarded value that fails the
  // comparison, instead of throwing.
  auto got = ordered_json::parse(r.body, nullptr, false);
  // The replace handler lets the expected value be dumped even though weird holds bytes that are
  // not valid UTF-8. The reply must carry the same replacement.
  EXPECT_EQ(got.dump(), expect.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The logged pid must match the pid xpra recorded for its call.
  EXPECT_TRUE(env.agent->waitForLog("launch app control succeeded: pid=" + std::to_string(calls[0].first)));
}

TEST(AppLaunchWithArgs, OutputAndExitErrors) {
  AppEnv env;
  env.tree.addApp("foo");
  ASSERT_EQ(post(env.url("/app/default?name=foo")).status, 200);
  const std::string exec = env.apps("foo/AppRun");

  // stdout "  out\n" and stderr "err\n\n" must end up as output "out\nerr": both streams are
  // joined and the outer whitespace is trimmed.
  env.xpraDoes("stdout", "  out\n");
  env.xpraDoes("stderr", "err\n\n");
  // Without appname, this route falls back to the default app set above.
  auto r = get(env.url("/app/launch-with-args"));  // the default app
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ordered_json::parse(r.body);
  EXPECT_EQ(j["appname"], "foo");
  EXPECT_EQ(j["args"], ordered_json::array());
  // The first "args" key must be followed directly by [], so an empty list is sent as an array and
  // not as null.
  EXPECT_EQ(r.body.find("\"args\":[]"), r.body.find("\"args\""));
  EXPECT_EQ(j["output"], "out\nerr");

  // A nonzero exit turns into 502, with the exit status and the captured output in the body.
  env.xpraDoes("exit", "3");
  expectText(get(env.url("/app/launch-with-args?appname=foo")), 502,
             "start \"" + exec + "\" failed: exit status 3: out\nerr");
  EXPECT_TRUE(env.agent->waitForLog("launch app control failed: pid="));
  // Removing the exit file keeps the leftover exit code from deciding the signal case.
  fs::remove(env.xpraDir / "exit");
  env.xpraDoes("signal", "KILL");
  expectText(get(env.url("/app/launch-with-args?appname=foo")), 502,
             "start \"" + exec + "\" failed: signal: killed: out\nerr");
  EXPECT_TRUE(env.agent->waitForLog("/app/launch-with-args rejected: err=start"));
  // Every xpra run, whether failed or killed, must have been reaped.
  for (auto& [pid, args] : env.xpraCalls()) EXPECT_TRUE(gone(pid)) << pid;
}

TEST(AppLaunchWithArgs, Refusals) {
  AppEnv env;
  env.tree.addApp("nolaunch", 0);
  expectText(get(env.url("/app/launch-with-args")), 400, "missing appname");
  // A lone space trims to empty and counts as missing here, whereas /app/launch calls it invalid.
  expectText(get(env.url("/app/launch-with-args?appname=%20")), 400, "missing appname");
  expectText(get(env.url("/app/launch-with-args?appname=a%2Fb")), 400, "invalid appname");
  expectText(get(env.url("/app/launch-with-args?appname=nolaunch")), 400, "executable for \"nolaunch\" not found");
  // A dangling default gives no default app.
  ASSERT_EQ(::symlink(env.apps("gone").c_str(), env.apps("default").c_str()), 0);
  // The default link points at an app that does not exist, and the route treats that as having no
  // default.
  expectText(get(env.url("/app/launch-with-args")), 400, "missing appname");
  EXPECT_EQ(http("PUT", env.url("/app/launch-with-args")).status, 405);
  EXPECT_TRUE(env.xpraCalls().empty());
}

TEST(AppDefaultLaunchArgs, WritesNulTerminatedFile) {
  AppEnv env;
  const auto path = env.tree.argsDir() + "/start_default_app.args";
  // The args directory is removed first, so the agent has to create it.
  fs::remove_all(env.tree.argsDir());
  // Trace: "x" stays, " y z " trims to "y z", the empty arg is dropped, and the file "/f\nq" keeps
  // its newline and comes last.
  auto r = post(env.url("/app/default-launch-args?arg=x&arg=" + esc(" y z ") + "&arg=&file=" + esc("/f\nq")));
  expectJSON(r, 200, "{\"args\":[\"x\",\"y z\",\"/f\\nq\"],\"path\":\"" + path + "\"}\n");
  // A NUL follows each argument: 1+1 + 3+1 + 4+1 = 11 bytes. The length is given explicitly
  // because the literal contains NULs.
  EXPECT_EQ(readFile(path), std::string("x\0y z\0/f\nq\0", 11));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only owner read and write bits may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(env.tree.argsDir()), fs::directory_iterator{}), 1)
      << "no temporary file is left";
  EXPECT_TRUE(env.agent->waitForLog("/app/default-launch-args saved: args=[\"x\" \"y z\" \"/f\\nq\"] path=\"" + path +
                                    "\""));

  // A later save replaces the whole file; blanks alone change nothing.
  ASSERT_EQ(post(env.url("/app/default-launch-args?file=only")).status, 200);
  // 4+1 = 5 bytes; the earlier three args are gone, not merged.
  EXPECT_EQ(readFile(path), std::string("only\0", 5));
  // Both args trim away to nothing, so the save is refused and the file keeps its content.
  expectText(post(env.url("/app/default-launch-args?arg=&arg=%20%09")), 400, "missing args");
  EXPECT_EQ(readFile(path), std::string("only\0", 5));
  EXPECT_TRUE(env.agent->waitForLog("/app/default-launch-args save failed: args=[] err=missing args"));
  // GET is refused even with valid args.
  EXPECT_EQ(get(env.url("/app/default-launch-args?arg=x")).status, 405);
}

TEST(AppDefaultLaunchArgs, DirectoryFailure) {
  PlatformTree dummy;
  // The args dir lies under a regular file, so creating it fails. The message names that file,
  // where mkdir stops.
  AppEnv env(AppEnv::Opts{.xpraOnPath = true, .env = {{"ZEL_ARGS_DIR", dummy.machineIdFile() + "/sub"}}});
  expectText(post(env.url("/app/default-launch-args?arg=x")), 400,
             "mkdir " + dummy.machineIdFile() + ": not a directory");
}

// Whoever can plant an entry in the args directory must not steer the write:
// the temporary file is always a fresh one, and a directory that another user
// controls is refused.
TEST(AppDefaultLaunchArgs, NoPlantedEntryIsFollowedOrReused) {
  AppEnv env;
  TempDir outside;
  const auto victim = outside / "victim";
  writeFile(victim, "precious", 0644);
  const auto dir = env.tree.argsDir();
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const auto path = dir + "/start_default_app.args";
  // Both the temporary name and the final name are planted as links to a file outside the tree.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

  ASSERT_EQ(post(env.url("/app/default-launch-args?arg=a")).status, 200);
  // The victim keeps its content, so neither link was written through.
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(readFile(path), std::string("a\0", 2));
  EXPECT_FALSE(fs::is_symlink(path)) << "the link was replaced, not followed";
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  // Exactly these two names remain: the planted .tmp entry is still there, and no other temporary
  // was left behind.
  EXPECT_EQ(names, (std::set<std::string>{"start_default_app.args", "start_default_app.args.tmp"}));
}

TEST(AppDefaultLaunchArgs, RefusesADirectoryOthersControl) {
  AppEnv env;
  TempDir outside;
  const auto dir = env.tree.argsDir();
  // Each case prepares the directory in one way the agent must refuse. The mode is printed as four
  // octal digits, so the sticky bit shows as 1777.
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"writable by all", [&] { fs::create_directories(dir); ::chmod(dir.c_str(), 0777); },
       "args directory " + dir + " can be written by other users (mode 0777)"},
      {"writable by all, sticky", [&] { fs::create_directories(dir); ::chmod(dir.c_str(), 01777); },
       "args directory " + dir + " can be written by other users (mode 1777)"},
      {"writable by its group", [&] { fs::create_directories(dir); ::chmod(dir.c_str(), 0775); },
       "args directory " + dir + " can be written by other users (mode 0775)"},
      {"owned by another user",
       [&] {
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0755);
         // Changing the owner needs privilege. GTEST_SKIP here leaves only the lambda, which is
         // why the loop checks IsSkipped.
         if (::chown(dir.c_str(), 4321, 4321) != 0) GTEST_SKIP() << "cannot give the directory away";
       },
       "args directory " + dir + " is owned by another user (uid 4321)"},
      {"a link to a directory", [&] { ASSERT_EQ(::symlink(outside.path().c_str(), dir.c_str()), 0); },
       "args directory " + dir + " is a symbolic link"},
  };
  for (const auto& c : cases) {
    // remove_all deletes a symlink itself, not its target, so each case starts from nothing.
    fs::remove_all(dir);
    c.make();
    // Ends the whole test once the chown case has been skipped.
    if (::testing::Test::IsSkipped()) return;
    auto r = post(env.url("/app/default-launch-args?arg=x"));
    EXPECT_EQ(r.status, 400) << c.label;
    EXPECT_EQ(r.body, c.error) << c.label;
    EXPECT_FALSE(exists(dir + "/start_default_app.args")) << c.label;
    // Nothing may be written through the link into the outside directory.
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.label;
  }
  // A directory the agent makes itself is its own.
  fs::remove_all(dir);
  EXPECT_EQ(post(env.url("/app/default-launch-args?arg=x")).status, 200);
}
