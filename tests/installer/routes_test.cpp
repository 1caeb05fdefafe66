// The /wechat/ routes and whole install attempts against the real agent, the stand-in
// download server and the stand-in AppImage.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "installer_env.h"

namespace fs = std::filesystem;
using namespace zel::installer::testing;

namespace {

// The exact body of a fresh agent's status, trailing newline included. Tests compare it both as
// text and as parsed JSON.
const std::string kEmptyStatus =
    R"({"installed":false,"installing":false,"stage":"","error":"","downloaded":0,"total":0,"percent":0})"
    "\n";

// Everything a successful attempt leaves: the app with the platform's launcher,
// the default link, and no work directory.
void expectInstalled(const InstallerEnv& env) {
  EXPECT_TRUE(fs::is_regular_file(env.apps("wps/AppRun")));
  // The wrapper is a byte-for-byte copy of the launch script that InstallerEnv writes with mode
  // 0644, and it must end up 0755.
  EXPECT_EQ(readFile(env.apps("wps/AppRun.wrapper")), kLaunchScript);
  EXPECT_EQ(modeOf(env.apps("wps/AppRun.wrapper")), 0755u);
  // An empty set means no entry with the agent's work prefix is left in the apps root.
  EXPECT_EQ(workEntries(env.apps()), std::set<std::string>{});
}

}  // namespace

TEST(WechatRoutes, StatusUpdateProbeAndMethods) {
  InstallerEnv env;
  auto r = get(env.url("/wechat/install/status"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, kEmptyStatus);

  // update-needed answers every method the same way: a JSON body, yet a text/plain content type.
  for (auto method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    auto u = http(method, env.url("/wechat/update-needed"));
    EXPECT_EQ(u.status, 200) << method;
    EXPECT_EQ(u.body, "{\"needed\":false}\n") << method;
    EXPECT_EQ(u.header("content-type"), "text/plain; charset=utf-8") << method;
  }

  struct Refusal {
    const char* method;
    const char* path;
    const char* log;
  } refusals[] = {
      {"GET", "/wechat/install/start", "wechat install start rejected: method=GET"},
      {"PUT", "/wechat/install/start", "wechat install start rejected: method=PUT"},
      {"POST", "/wechat/install/status", "wechat install status rejected: method=POST"},
      {"HEAD", "/wechat/install/status", "wechat install status rejected: method=HEAD"},
  };
  // Each wrong method gets 405 with an empty body and a log line naming the method and the route.
  for (auto& c : refusals) {
    auto x = http(c.method, env.url(c.path));
    EXPECT_EQ(x.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(x.body, "") << c.method << " " << c.path;
    EXPECT_TRUE(env.agent->waitForLog(c.log)) << c.log;
  }
  // Refusals start nothing.
  EXPECT_EQ(env.status(), json::parse(kEmptyStatus));
  // The server saw no request at all, so no refused call reached a download.
  EXPECT_EQ(env.server.count("GET"), 0);
}

TEST(WechatInstall, InstallsTheSuiteAndThenSkips) {
  InstallerEnv env;
  // downloaded and total both equal the image size, because mode good announces the length, which
  // gives percent 100.
  auto s = env.runAttempt();
  const auto size = static_cast<std::int64_t>(env.image.size());
  EXPECT_EQ(s, json({{"installed", true}, {"installing", false}, {"stage", "done"}, {"error", ""},
                     {"downloaded", size}, {"total", size}, {"percent", 100}}))
      << env.agent->log();
  expectInstalled(env);
  // No default link existed, so the attempt created one pointing at the wps dir.
  EXPECT_EQ(linkText(env.apps("default")), env.apps("wps"));
  // The AppImage ran exactly once.
  EXPECT_EQ(env.runs(), 1);
  auto list = json::parse(get(env.url("/app/list")).body);
  EXPECT_EQ(list, json::parse(R"({"apps":[{"name":"wps","exec":")" + env.apps("wps/AppRun.wrapper") +
                              R"("}],"default":"wps"})"));

  // Each stage change and message appears exactly once, so no step was repeated.
  for (const std::string& line : {std::string("wechat install stage changed: starting -> downloading"),
                                  std::string("wechat install stage changed: downloading -> extracting"),
                                  std::string("wechat install stage changed: extracting -> done"),
                                  "wechat install total size set: " + std::to_string(size),
                                  std::string("wechat install completed successfully"),
                                  "wechat install ensure done: finalDir=" + env.apps("wps")})
    EXPECT_EQ(env.logCount(line), 1) << line;

  // Installed: a start changes nothing and runs no worker.
  auto again = env.start();
  // A start on an installed suite returns the same final status, with stage still done.
  EXPECT_EQ(again, s);
  EXPECT_TRUE(env.agent->waitForLog("wechat install start skipped: already installed"));
  EXPECT_EQ(env.logCount("wechat install worker started"), 1);
  // Still one GET: the skipped start fetched nothing.
  EXPECT_EQ(env.server.count("GET"), 1);
}

TEST(WechatInstall, TransferVariantsAllArrive) {
  InstallerEnv env;
  const auto size = static_cast<std::int64_t>(env.image.size());
  struct Case {
    const char* mode;
    bool announced;  // the size reaches total
    // GETs per attempt: redirect:N costs N redirects plus the final fetch, so redirect:3 makes 4
    // and redirect:10 makes 11.
    int requests;
  } cases[] = {
      {"nolength", false, 1}, {"chunked", false, 1}, {"redirect:3", true, 4}, {"redirect:10", true, 11},
  };
  // One env serves all cases, so GET counts are taken as differences and the app is deleted at the
  // end of each case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    env.server.mode(c.mode);
    const int before = env.server.count("GET");
    auto s = env.runAttempt();
    EXPECT_EQ(s["stage"], "done") << s << env.agent->log();
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["downloaded"], size);
    // nolength and chunked send no length up front, so total and percent stay 0 even though every
    // byte arrives.
    EXPECT_EQ(s["total"], c.announced ? size : 0);
    EXPECT_EQ(s["percent"], c.announced ? 100 : 0);
    EXPECT_EQ(env.server.count("GET") - before, c.requests);
    expectInstalled(env);
    // Deleting the app makes the next start a new attempt, although the stage reads "done".
    auto del = http("DELETE", env.url("/app/delete?name=wps"));
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_FALSE(env.status()["installed"].get<bool>());
  }
}

TEST(WechatInstall, FailedAttemptsLeaveTheAppsRootAsItWas) {
  struct Case {
    const char* what;
    std::string image;         // "" = the good stand-in
    std::string served;        // "" = the image itself
    const char* mode;
    std::string error;         // the whole text, or a part of it when not exact
    bool exact;
    const char* stage;
    // Only the extraction cases run the AppImage; download failures stop before it runs.
    bool ran;
  } cases[] = {
      {"404", "", "", "404", "download failed: 404 Not Found", true, "downloading", false},
      {"body cut short", "", "", "cut", "transfer closed with", false, "downloading", false},
      {"too many redirects", "", "", "redirect:11", "Maximum (10) redirects followed", false, "downloading", false},
      {"another file than the digest's", "", standInAppImage("good", "echo evil"), "good", "sha256 mismatch: ", false,
       "downloading", false},
      {"extraction fails", standInAppImage("fail"), "", "good",
       "extract failed: extracting...\nsquashfs: bad magic\n", true, "extracting", true},
      {"extraction fails silently", standInAppImage("silentfail"), "", "good", "extract failed: exit status 4", true,
       "extracting", true},
      {"no AppRun", standInAppImage("noapprun"), "", "good", "extract failed: AppRun not found", true, "extracting",
       true},
      {"no tree", standInAppImage("notree"), "", "good", "extract failed: AppRun not found", true, "extracting", true},
  };
  // Each case gets a fresh env. mode sets how the server answers, and image, when given, replaces
  // the good one both as the payload and as the source of the digest.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerEnv::Opts o;
    if (!c.image.empty()) o.image = c.image;
    o.mode = c.mode;
    InstallerEnv env(o);
    // Serving another file after construction leaves the digest as that of the good image, so the
    // download completes and the digest check fails.
    if (!c.served.empty()) env.server.payload(c.served);
    // A former "wps" without AppRun stays untouched by a failed attempt.
    writeFile(env.apps("wps/old.txt"), "old");

    auto s = env.runAttempt();
    const auto err = s["error"].get<std::string>();
    if (c.exact) {
      EXPECT_EQ(err, c.error);
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    EXPECT_EQ(s["stage"], c.stage);
    EXPECT_FALSE(s["installing"].get<bool>());
    EXPECT_FALSE(s["installed"].get<bool>());
    EXPECT_EQ(env.runs(), c.ran ? 1 : 0);
    // Only the former wps stays in the apps root, still holding just old.txt: nothing partial was
    // moved in or left beside it.
    EXPECT_EQ(entries(env.apps()), std::set<std::string>{"wps"});
    EXPECT_EQ(entries(env.apps("wps")), std::set<std::string>{"old.txt"});
    // The first 20 characters of the reported error must appear in the agent's error log line.
    EXPECT_TRUE(env.agent->waitForLog("wechat install error: " + err.substr(0, 20)));
  }
}

TEST(WechatInstall, NothingIsFetchedWithoutAUsableDigest) {
  struct Case {
    const char* digest;
    const char* error;
  } cases[] = {
      {"", "ZEL_WPS_SHA256 is not set: refusing to install an unverified download of "},
      {"abc", "ZEL_WPS_SHA256 is not a SHA-256 digest (64 hex digits): \"abc\""},
      {"zz3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85",
       "ZEL_WPS_SHA256 is not a SHA-256 digest (64 hex digits): "},
  };
  // Each digest is refused at stage starting, before any request, any run or any entry in the apps
  // root. The last one is 64 characters long but not all hex, so its length alone does not let it
  // pass.
  for (auto& c : cases) {
    SCOPED_TRACE(c.digest);
    InstallerEnv::Opts o;
    o.digest = c.digest;
    InstallerEnv env(o);
    auto s = env.runAttempt();
    // starts_with is used because the message goes on past the expected text.
    EXPECT_TRUE(s["error"].get<std::string>().starts_with(c.error)) << s;
    EXPECT_EQ(s["stage"], "starting");
    EXPECT_FALSE(s["installed"].get<bool>());
    EXPECT_EQ(env.server.count("GET"), 0);
    EXPECT_EQ(env.runs(), 0);
    EXPECT_EQ(entries(env.apps()), std::set<std::string>{});
  }
}

TEST(WechatInstall, UpperCaseDigestAndAnExistingAppWithoutAppRun) {
  InstallerEnv::Opts o;
  // The assignment returns o.digest itself, so the loop upper-cases the stored hash in place.
  for (auto& ch : o.digest = sha256(o.image)) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  InstallerEnv env(o);
  writeFile(env.apps("wps/old.txt"), "old");
  // The link target gimp does not exist, yet the link is kept all the same.
  fs::create_symlink(env.apps("gimp"), env.apps("default"));  // any default link is kept
  auto s = env.runAttempt();
  EXPECT_EQ(s["stage"], "done") << s;
  EXPECT_EQ(s["error"], "");
  expectInstalled(env);
  // The former wps without AppRun was replaced whole, so old.txt is gone.
  EXPECT_FALSE(exists(env.apps("wps/old.txt")));
  EXPECT_EQ(linkText(env.apps("default")), env.apps("gimp"));
  EXPECT_TRUE(env.agent->waitForLog("wechat default link already exists: " + env.apps("default")));
}

TEST(WechatInstall, MissingLaunchScriptFailsWithTheAppInPlace) {
  InstallerEnv::Opts o;
  o.launchScript = false;
  InstallerEnv env(o);
  auto s = env.runAttempt();
  // Placing the wrapper fails when opening the missing launch script, after extraction. So stage
  // stays extracting, and installed already reads true because AppRun is in place.
  EXPECT_EQ(s["error"], "open " + env.launchScriptPath() + ": no such file or directory");
  EXPECT_EQ(s["stage"], "extracting");
  EXPECT_TRUE(s["installed"].get<bool>());
  EXPECT_FALSE(exists(env.apps("wps/AppRun.wrapper")));
  // After that failure no default link is made, and no work directory remains.
  EXPECT_FALSE(exists(env.apps("default")));
  EXPECT_EQ(workEntries(env.apps()), std::set<std::string>{});
}

TEST(WechatInstall, LauncherReplacesALinkInTheTreeWithoutWritingThroughIt) {
  InstallerEnv::Opts o;
  // The extra line makes the extracted tree carry AppRun.wrapper as a link to a file outside it,
  // named through WPS_OUTSIDE in the agent's environment.
  o.image = standInAppImage("good", "ln -s \"$WPS_OUTSIDE\" $r/AppRun.wrapper");
  TempDir outside;
  writeFile(outside / "precious", "precious", 0644);
  o.env["WPS_OUTSIDE"] = outside / "precious";
  InstallerEnv env(o);
  auto s = env.runAttempt();
  EXPECT_EQ(s["stage"], "done") << s << env.agent->log();
  expectInstalled(env);
  // The link is replaced by a regular file, while the outside file keeps its content and its 0644
  // mode.
  EXPECT_FALSE(fs::is_symlink(env.apps("wps/AppRun.wrapper")));
  EXPECT_EQ(readFile(outside / "precious"), "precious");
  EXPECT_EQ(modeOf(outside / "precious"), 0644u);
}

TEST(WechatInstall, ThroughTheEnvironmentsProxy) {
  // This host does not exist: only a proxy can reach it.
  const std::string unreachable = "http://wps-download.invalid/pwo/felqart/wps/WPS-Office.AppImage";
  struct Case {
    const char* var;
    bool viaStandIn;  // the stand-in server is the proxy; else a proxy that does not exist
    const char* noProxy;
  } cases[] = {
      {"http_proxy", true, ""},
      {"HTTP_PROXY", true, ""},
      {"HTTP_PROXY", false, "127.0.0.1"},  // no_proxy still keeps the stand-in direct
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + " " + c.noProxy);
    InstallerEnv env;
    // In the no_proxy case the URL is the server's own and the proxy variable names an unreachable
    // host, so success shows the request went direct.
    const auto url = c.viaStandIn ? unreachable : env.server.url();
    env.agentEnv["ZEL_WPS_URL"] = url;
    env.agentEnv[c.var] = c.viaStandIn ? "http://" + env.server.hostPort() : "http://proxy.invalid:1";
    env.agentEnv["no_proxy"] = c.noProxy;
    // The edited agentEnv only takes effect in a new agent.
    env.startAgent();
    auto s = env.runAttempt();
    EXPECT_EQ(s["stage"], "done") << s;
    const auto target = c.viaStandIn ? url : url.substr(url.find('/', 7));  // absolute form only to a proxy
    EXPECT_NE(env.server.events().find("GET " + target + "\n"), std::string::npos) << env.server.events();
    expectInstalled(env);
  }
}

TEST(WechatInstall, StalledDownloadShowsProgressAndAdmitsOneWorker) {
  InstallerEnv env;
  const auto size = static_cast<std::int64_t>(env.image.size());
  // A failed attempt first: the next start clears its error and counters.
  env.server.mode("404");
  ASSERT_EQ(env.runAttempt()["error"], "download failed: 404 Not Found");

  env.server.mode("stall");
  auto first = env.start();
  // The start reply already shows installing, with the 404 attempt's error cleared.
  EXPECT_TRUE(first["installing"].get<bool>());
  EXPECT_EQ(first["error"], "");
  EXPECT_FALSE(first["installed"].get<bool>());
  // stalled appears in the events once the reply hangs, and release later lets the reply send the
  // rest.
  ASSERT_TRUE(env.server.waitForEvent("stalled"));
  auto s = env.waitStatus([](const json& s) { return s["downloaded"].get<std::int64_t>() > 0; });
  EXPECT_EQ(s["stage"], "downloading");
  EXPECT_TRUE(s["installing"].get<bool>());
  // The stalled reply announces the length, so total is known and percent lies strictly between 0
  // and 100.
  EXPECT_EQ(s["total"], size);
  EXPECT_GT(s["percent"].get<int>(), 0);
  EXPECT_LT(s["percent"].get<int>(), 100);

  // Starts and status reads while the transfer hangs: all answered at once, one worker.
  std::vector<std::future<json>> starts;
  // Six concurrent starts must all return while the transfer still hangs, and each must see the
  // running attempt.
  for (int i = 0; i < 6; ++i) starts.push_back(std::async(std::launch::async, [&] { return env.start(); }));
  for (auto& f : starts) {
    auto r = f.get();
    EXPECT_TRUE(r["installing"].get<bool>());
    EXPECT_EQ(r["stage"], "downloading");
    EXPECT_EQ(r["total"], size);
  }
  EXPECT_TRUE(env.agent->waitForLog("wechat install start skipped: install already in progress"));
  EXPECT_EQ(env.logCount("wechat install worker started"), 2);  // the 404 attempt's and this one's

  env.server.release();
  s = env.finished();
  EXPECT_EQ(s["stage"], "done") << s;
  EXPECT_EQ(s["downloaded"], size);
  EXPECT_EQ(s["percent"], 100);
  // Two GETs in all: the 404 attempt's and the stalled one. The concurrent starts fetched nothing.
  EXPECT_EQ(env.server.count("GET"), 2);
  EXPECT_EQ(env.runs(), 1);
  expectInstalled(env);
}

TEST(WechatInstall, AppRoutesOnWpsDuringAnAttempt) {
  InstallerEnv env;
  const auto upload = env.scratch / "wps.AppImage";
  writeFile(upload, standInAppImage("good"), 0644);
  env.server.mode("stall");
  env.start();
  ASSERT_TRUE(env.server.waitForEvent("stalled"));

  // While the download hangs the app routes work on "wps" as on any app.
  auto ins = uploadFile(env.url("/app/install?name=wps"), "file", upload, "wps.AppImage");
  EXPECT_EQ(ins.status, 200) << ins.body;
  auto s = env.status();
  // A manual install makes installed true while the attempt is still running, so the two flags
  // move independently.
  EXPECT_TRUE(s["installed"].get<bool>());
  EXPECT_TRUE(s["installing"].get<bool>());
  EXPECT_EQ(http("DELETE", env.url("/app/delete?name=wps")).status, 200);
  EXPECT_EQ(uploadFile(env.url("/app/install?name=wps"), "file", upload, "wps.AppImage").status, 200);

  // The attempt then replaces that app with its own.
  env.server.release();
  s = env.finished();
  EXPECT_EQ(s["stage"], "done") << s;
  EXPECT_EQ(s["error"], "");
  // After release, the attempt's install is in place whatever the app routes did in the meantime.
  expectInstalled(env);

  // Deletes racing whole attempts: nothing crashes, every outcome is reported, and
  // no work directory is left.
  env.server.mode("good");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Its result is ignored because wps may or may not exist at the start of a round.
    http("DELETE", env.url("/app/delete?name=wps"));
    const auto before = env.logCount("wechat install worker finished");
    env.start();
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    // Deletes are sent back to back until this attempt's finish line appears or 60 s pass. Each
    // delete may find the app or not, hence 200 or 404.
    while (env.logCount("wechat install worker finished") == before && std::chrono::steady_clock::now() < deadline) {
      auto d = http("DELETE", env.url("/app/delete?name=wps"));
      ASSERT_TRUE(d.status == 200 || d.status == 404) << d.status << " " << d.body;
    }
    s = env.finished();
    ASSERT_TRUE(env.agent->running());
    // An error is allowed here; only an attempt with no error must have reached done.
    if (s["error"] == "") {
      EXPECT_EQ(s["stage"], "done") << s;
    }
    EXPECT_EQ(workEntries(env.apps()), std::set<std::string>{});
    // If wps survived the race, it must be a complete app with AppRun, never a partial tree.
    if (exists(env.apps("wps"))) {
      EXPECT_TRUE(fs::is_regular_file(env.apps("wps/AppRun")));
    }
  }
}

TEST(WechatInstall, AgentKilledMidDownloadStartsAfreshLater) {
  InstallerEnv env;
  env.server.mode("stall");
  env.start();
  ASSERT_TRUE(env.server.waitForEvent("stalled"));
  env.waitStatus([](const json& s) { return s["downloaded"].get<std::int64_t>() > 0; });
  env.startAgent();  // kill -9 and start again on the same tree
  // The server's gone event shows that the killed agent's transfer has ended.
  ASSERT_TRUE(env.server.waitForEvent("gone"));

  // The new agent knows nothing of the killed attempt: its status is that of a fresh agent.
  EXPECT_EQ(env.status(), json::parse(kEmptyStatus));
  // Whatever the killed attempt left is no app.
  EXPECT_EQ(json::parse(get(env.url("/app/list")).body), json::parse(R"({"apps":[],"default":""})"));
  // The work entries the killed attempt left are recorded; the next attempt may keep them but must
  // add none.
  const auto leftovers = workEntries(env.apps());

  env.server.mode("good");
  auto s = env.runAttempt();
  EXPECT_EQ(s["stage"], "done") << s;
  EXPECT_EQ(s["downloaded"], static_cast<std::int64_t>(env.image.size()));
  EXPECT_TRUE(exists(env.apps("wps/AppRun.wrapper")));
  for (auto& n : workEntries(env.apps())) EXPECT_TRUE(leftovers.count(n)) << n << " is new";
  auto list = json::parse(get(env.url("/app/list")).body);
  ASSERT_EQ(list["apps"].size(), 1u) << list;
  EXPECT_EQ(list["apps"][0]["name"], "wps");
}

TEST(WechatInstall, DiskFullDuringTheDownload) {
  InstallerEnv env;
  // The agent is stopped before mounting so that it starts afresh on the new file system.
  env.agent.reset();
  // An apps root too small for the AppImage.
  if (::mount("tmpfs", env.apps().c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared only after the mount succeeded, so only a real mount is undone. MNT_DETACH unmounts
  // lazily even if something still holds the file system.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{env.apps()};
  env.startAgent();
  auto s = env.runAttempt();
  // The image is larger than the 64 KiB root, so the download runs out of space in stage
  // downloading and the AppImage never runs.
  EXPECT_TRUE(s["error"].get<std::string>().ends_with(": no space left on device")) << s;
  EXPECT_EQ(s["stage"], "downloading");
  EXPECT_EQ(env.runs(), 0);
  // The partial download is removed, leaving the apps root empty.
  EXPECT_EQ(entries(env.apps()), std::set<std::string>{});
}
