// /app/install against the real agent with real multipart uploads.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "app_env.h"

namespace fs = std::filesystem;
using namespace zel::apps::testing;
using nlohmann::ordered_json;

namespace {

// Boundary for every hand-built multipart body and raw request here; postMultipart always declares
// this one.
const std::string kBoundary = "----zelTestBoundary7MA4YWxk";

// Uses lstat, unlike edit_test's helper, so a symlink's own mode is reported rather than its
// target's. Failure gives 0xffff, which never matches a masked mode.
unsigned modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

// Reads a symlink's target text without following it; a missing path or a non-link gives an empty
// string.
std::string linkText(const std::string& p) {
  std::error_code ec;
  return fs::read_symlink(p, ec).string();
}

// Builds one part: the delimiter line, a single Content-Disposition header, a blank line, the
// content and a CRLF.
std::string formPart(const std::string& disposition, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
}
// The closing delimiter, with its trailing "--", ends the multipart body.
std::string closing() { return "--" + kBoundary + "--\r\n"; }

// The type is a parameter so a case can send multipart/mixed; the boundary is always kBoundary, so
// bodies must be built with formPart and closing. An empty Expect header goes with every request.
HttpReply postMultipart(const std::string& url, const std::string& body,
                        const std::string& type = "multipart/form-data") {
  return http("POST", url, body, {"Content-Type: " + type + "; boundary=\"" + kBoundary + "\"", "Expect:"});
}

// Adds an uploads directory for the built images, kept apart from the apps root and the agent's
// temp directory.
struct InstallEnv : AppEnv {
  TempDir uploads;
  // Nothing left behind: no temp dir, no staging dir, only the expected apps.
  void expectClean(const std::set<std::string>& apps) const {
    // The temp directory must be empty, and the apps root must match the given set exactly, so a
    // leftover staging or partial app directory fails.
    EXPECT_EQ(entries(tree.tmp()), std::set<std::string>{}) << "upload temp dir left";
    EXPECT_EQ(entries(this->apps()), apps);
  }
};

}  // namespace

// Installs a good image under a padded name, checks the reply, modes, links, listing and logs,
// then shows that a second install with the same name gets 409.
TEST(AppInstall, InstallsAStandInAppImage) {
  InstallEnv env;
  auto img = appImage(env.uploads, "good");
  const auto size = fs::file_size(img);
  // The name "  myapp " is trimmed to myapp; source_file keeps the client's filename.
  auto r = uploadFile(env.url("/app/install?name=" + esc("  myapp ")), "file", img, "up.AppImage");
  ASSERT_EQ(r.status, 200) << r.body << r.error << env.agent->log();
  EXPECT_EQ(r.header("content-type"), "application/json");
  const auto dir = env.apps("myapp");
  // source_bytes equals the uploaded file's size on disk.
  EXPECT_EQ(r.body, "{\"dir\":\"" + dir + "\",\"exec\":\"" + dir + "/AppRun\",\"name\":\"myapp\",\"source_bytes\":" +
                        std::to_string(size) + ",\"source_file\":\"up.AppImage\"}\n");

  // The app directory comes out 0700, and each listed entry must have exactly the mode given.
  EXPECT_EQ(modeOf(dir), 0700u);
  struct Want {
    std::string rel;
    unsigned mode;
  } modes[] = {{"AppRun", 0751}, {"usr/bin/tool", 0750}, {"usr/share/data.txt", 0604},
               {"usr/bin/suid", 0755}, {"usr/lib", 0750}};
  for (const auto& w : modes) EXPECT_EQ(modeOf(dir + "/" + w.rel), w.mode) << w.rel;
  EXPECT_EQ(readFile(dir + "/usr/lib/libx.so"), "lib");
  // Symlinks are copied as links with their text unchanged, whether relative, absolute or
  // dangling.
  EXPECT_EQ(linkText(dir + "/lib"), "usr/lib");
  EXPECT_EQ(linkText(dir + "/abs"), "/etc/hostname");
  EXPECT_EQ(linkText(dir + "/dangling"), "missing");
  env.expectClean({"myapp"});

  auto list = ordered_json::parse(get(env.url("/app/list")).body);
  EXPECT_EQ(list["apps"][0]["name"], "myapp");
  EXPECT_TRUE(env.agent->waitForLog("/app/install upload received: name=\"myapp\" file=\"up.AppImage\" bytes=" +
                                    std::to_string(size)));
  EXPECT_TRUE(env.agent->waitForLog("/app/install success: name=\"myapp\" dir=\"" + dir + "\" exec=\"" + dir +
                                    "/AppRun\" source=\"up.AppImage\" bytes=" + std::to_string(size)));
  // The staging name fails the app-name rule: never listed, never launched.
  EXPECT_TRUE(env.agent->waitForLog("/app/install staging dir: name=\"myapp\" stagingDir=\"" + env.apps(".zel~install-myapp-")));
  EXPECT_TRUE(env.agent->waitForLog("/app/install temp dir: name=\"myapp\" tmpDir=\"" + env.tree.tmp() + "/zel-appinstall-"));

  // The same name again is refused, and the app is untouched.
  auto again = uploadFile(env.url("/app/install?name=myapp"), "file", img, "up.AppImage");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "app \"myapp\" already exists");
}

// Covers two tree variants: an AppRun that is a symlink, and an image that carries AppRun.wrapper,
// which then becomes the exec.
TEST(AppInstall, TreeVariants) {
  InstallEnv env;
  auto link = uploadFile(env.url("/app/install?name=linked"), "file", appImage(env.uploads, "apprunlink"), "a");
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_EQ(linkText(env.apps("linked/AppRun")), "usr/bin/real");
  // A linked AppRun is not changed itself; its target gets the execute bits.
  EXPECT_EQ(modeOf(env.apps("linked/usr/bin/real")), 0755u) << "execute bits go to the link's target";

  auto wrapped = uploadFile(env.url("/app/install?name=wrapped"), "file", appImage(env.uploads, "wrapper"), "w");
  ASSERT_EQ(wrapped.status, 200) << wrapped.body;
  EXPECT_EQ(ordered_json::parse(wrapped.body)["exec"], env.apps("wrapped/AppRun.wrapper"));
  env.expectClean({"linked", "wrapped"});
}

// The umask is 077 only while InstallEnv is constructed, then restored. Modes like 0604 afterwards
// show the install sets modes explicitly.
TEST(AppInstall, PermissionsIgnoreTheUmask) {
  const mode_t old = ::umask(077);
  InstallEnv env;
  ::umask(old);
  auto r = uploadFile(env.url("/app/install?name=u"), "file", appImage(env.uploads, "good"), "u");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(modeOf(env.apps("u/usr/share/data.txt")), 0604u);
  EXPECT_EQ(modeOf(env.apps("u/usr/bin/tool")), 0750u);
}

// Each extraction failure gives a status, a body prefix and a log substring. After each one, only
// keep may remain and the temp directory must be empty.
TEST(AppInstall, FailedExtractionsLeaveNothing) {
  InstallEnv env;
  env.tree.addApp("keep");
  struct Case {
    std::string mode;
    long status;
    std::string body;  // prefix
    std::string logLine;
  } cases[] = {
      {"fail", 400, "extract failed: extracting...\nsquashfs: bad magic", "/app/install extract failed: name=\"x\""},
      {"silentfail", 400, "extract failed: exit status 4", "/app/install extract failed: name=\"x\" err=exit status 4"},
      {"notree", 400, "extract failed: squashfs-root not found",
       "/app/install extract validation failed: name=\"x\" err=squashfs-root not found"},
      {"noapprun", 400, "invalid appimage: AppRun not found", "/app/install invalid appimage: name=\"x\""},
      {"apprundir", 400, "invalid appimage: AppRun not found", "is a directory"},
      {"fifo", 502, "copy files failed: unsupported file type: " + env.tree.tmp() + "/zel-appinstall-",
       "/app/install copy files failed: name=\"x\" err=unsupported file type: "},
  };
  // Every case reuses the name x, which works only because each failure leaves no x behind.
  for (const auto& c : cases) {
    auto r = uploadFile(env.url("/app/install?name=x"), "file", appImage(env.uploads, c.mode), "x.AppImage");
    EXPECT_EQ(r.status, c.status) << c.mode << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.mode << ": " << r.body;
    EXPECT_TRUE(env.agent->waitForLog(c.logLine)) << c.mode;
    env.expectClean({"keep"});
  }
  auto fifo = uploadFile(env.url("/app/install?name=x"), "file", appImage(env.uploads, "fifo"), "x");
  // The fifo error names the offending path inside squashfs-root.
  EXPECT_TRUE(fifo.body.ends_with("/squashfs-root/usr/share/pipe")) << fifo.body;
}

// Every refusal must come before the body is read. Each raw request announces a 1 MiB body with
// Expect: 100-continue and sends none of it.
TEST(AppInstall, RefusedBeforeTheBodyIsRead) {
  InstallEnv env;
  env.tree.addApp("taken");
  // A dangling link still occupies the name, so it gets 409 and is left in place.
  ASSERT_EQ(::symlink("/nowhere", env.apps("dangling").c_str()), 0);
  // n128 plus one more "n" is 129 bytes and must be refused; n128 alone must be accepted.
  const std::string n128(128, 'n');
  struct Case {
    std::string method, query;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "name=a", 405, ""},
      {"PUT", "name=a", 405, ""},
      {"POST", "", 400, "missing name"},
      {"POST", "name=%20%09", 400, "missing name"},
      {"POST", "name=default", 400, "invalid name"},
      {"POST", "name=.", 400, "invalid name"},
      {"POST", "name=..", 400, "invalid name"},
      {"POST", "name=" + n128 + "n", 400, "invalid name"},
      {"POST", "name=a%2Fb", 400, "invalid name"},
      {"POST", "name=caf%C3%A9", 400, "invalid name"},
      {"POST", "name=taken", 409, "app \"taken\" already exists"},
      {"POST", "name=dangling", 409, "app \"dangling\" already exists"},
  };
  for (const auto& c : cases) {
    // The client waits for "100 Continue" before sending its megabyte; a refusal
    // must arrive instead, and the body must never be asked for.
    const std::string req = c.method + " /app/install?" + c.query +
                            " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                            "\r\nContent-Length: 1048576\r\nExpect: 100-continue\r\n\r\n";
    // Sends only the headers and collects whatever the agent replies within 5 seconds.
    auto raw = rawExchange(env.agent->port(), req, std::chrono::seconds(5));
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.query << ": " << raw;
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << c.query;
    // The reply must end with the header terminator followed by the message, which is empty for
    // 405.
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + c.body)) << c.query << ": " << raw;
  }
  // The log quotes the decoded name, so %C3%A9 appears as é.
  EXPECT_TRUE(env.agent->waitForLog("/app/install rejected: invalid name=\"caf\u00e9\""));
  // A taken name is logged at info, a wrong method at warning.
  EXPECT_EQ(logLevelOf(*env.agent, "/app/install rejected: app already exists name=\"taken\""), "info");
  EXPECT_EQ(logLevelOf(*env.agent, "/app/install rejected: method=GET"), "warning");
  EXPECT_TRUE(exists(env.apps("dangling")));
  env.expectClean({"taken", "dangling"});

  // A 128-byte name is fine.
  auto ok = uploadFile(env.url("/app/install?name=" + n128), "file", appImage(env.uploads, "good"), "g");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// The first part with form-data disposition and name file is used, even without a filename. Later
// parts, other names and a preamble are skipped. A filename is cut to its last path component.
TEST(AppInstall, MultipartForms) {
  InstallEnv env;
  const auto img = readFile(appImage(env.uploads, "good"));
  struct Case {
    std::string label, type, body;
    long status;
    std::string reply;  // body, or source_file on success
  } cases[] = {
      {"other parts first, then file without filename", "multipart/form-data",
       "preamble\r\n" + formPart("form-data; name=\"name\"", "ignored") + formPart("form-data; name=\"file\"", img) +
           formPart("form-data; name=\"file\"; filename=\"second\"", "never read") + closing(),
       200, ""},
      {"multipart/mixed and a path in the filename", "multipart/mixed",
       formPart("form-data; name=file; filename=\"../../etc/dir/evil.AppImage\"", img) + closing(), 200, "evil.AppImage"},
      {"only another name", "multipart/form-data", formPart("form-data; name=\"upload\"; filename=\"a\"", img) + closing(),
       400, "missing file"},
      {"file not as form-data", "multipart/form-data", formPart("attachment; name=\"file\"", img) + closing(), 400,
       "missing file"},
      {"no boundary in the body", "multipart/form-data", "plain bytes", 400,
       "read multipart failed: multipart: NextPart: EOF"},
      {"body stops early", "multipart/form-data",
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=file\r\n\r\n" + img.substr(0, 100), 400,
       "save file failed: unexpected EOF"},
      {"absurd part headers", "multipart/form-data",
       "--" + kBoundary + "\r\nX-Junk: " + std::string(1 << 20, 'j') + "\r\n\r\n" + closing(), 400,
       "read multipart failed: multipart: message too large"},
  };
  // Each case gets its own name (m0, m1, ...) so successes cannot collide; only the first two
  // succeed, which matches the final expectClean.
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "m" + std::to_string(i++);
    auto r = postMultipart(env.url("/app/install?name=" + name), c.body, c.type);
    ASSERT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (c.status == 200) {
      // source_file is empty when the part has no filename, and "../../etc/dir/evil.AppImage" is
      // reported as evil.AppImage.
      EXPECT_EQ(ordered_json::parse(r.body)["source_file"], c.reply) << c.label;
      EXPECT_EQ(ordered_json::parse(r.body)["source_bytes"], img.size()) << c.label;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.label;
      EXPECT_FALSE(exists(env.apps(name))) << c.label;
    }
  }
  EXPECT_EQ(entries(env.tree.tmp()), std::set<std::string>{});
  // A request that is not multipart, or that has no Content-Type, is refused with the same
  // message.
  auto notMultipart = http("POST", env.url("/app/install?name=j"), "{}", {"Content-Type: application/json"});
  EXPECT_EQ(notMultipart.status, 400);
  EXPECT_EQ(notMultipart.body, "invalid multipart request");
  auto noType = http("POST", env.url("/app/install?name=j"), "x");
  EXPECT_EQ(noType.body, "invalid multipart request");
  env.expectClean({"m0", "m1"});
}

// The client declares a 10 MiB body, sends about 300 KB of it, then closes. The agent must log the
// save failure, keep serving and remove its temp directory.
TEST(AppInstall, ClientGoneMidUpload) {
  InstallEnv env;
  int fd = connectTo(env.agent->port());
  ASSERT_GE(fd, 0);
  std::string req = "POST /app/install?name=gone HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                    kBoundary + "\r\nContent-Length: 10485760\r\n\r\n--" + kBoundary +
                    "\r\nContent-Disposition: form-data; name=file\r\n\r\n" + std::string(300000, 'a');
  // MSG_NOSIGNAL keeps a send to a closed socket from raising SIGPIPE in the test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Waiting for the temp-dir log ensures the upload is under way before the socket is closed.
  ASSERT_TRUE(env.agent->waitForLog("/app/install temp dir: name=\"gone\""));
  ::close(fd);
  ASSERT_TRUE(env.agent->waitForLog("/app/install save multipart failed: name=\"gone\" err=save file failed: "));
  EXPECT_EQ(get(env.url("/app/list")).status, 200) << "still serving";
  // The temp dir goes with the request's end.
  for (int k = 0; k < 50 && !entries(env.tree.tmp()).empty(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  env.expectClean({});
}

// Mounts a 1 MiB tmpfs as the agent's TMPDIR and skips the test if mounting is not allowed here.
TEST(AppInstall, DiskFullDuringUpload) {
  InstallEnv env;
  const std::string mnt = env.uploads / "small-tmp";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The destructor detaches the mount even if an assertion ends the test early.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // A second agent whose TMPDIR is the small mount; only its uploads fill the tmpfs.
  AppEnv full(AppEnv::Opts{.xpraOnPath = true, .env = {{"TMPDIR", mnt}}});
  // Passes an extra 3 << 20 = 3145728 bytes to appImage, three times the tmpfs size, so writing
  // the upload must fail.
  auto big = appImage(env.uploads, "good", "\n" + std::string(3 << 20, 'b'));
  auto r = uploadFile(full.url("/app/install?name=big"), "file", big, "big");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("save file failed: write " + mnt + "/zel-appinstall-")) << r.body;
  EXPECT_TRUE(r.body.ends_with("/appimage.AppImage: no space left on device")) << r.body;
  // After the failure the mount and the apps root must both be empty.
  EXPECT_EQ(entries(mnt), std::set<std::string>{});
  EXPECT_EQ(entries(full.apps()), std::set<std::string>{});
}

TEST(AppInstall, SameNameRaceHasOneWinner) {
  // Both pass the early check while the other extracts; the one that comes
  // second hears what it would have heard a moment later: the name is taken.
  InstallEnv env;
  // Both uploads start at once with the same name and the same image.
  auto img = appImage(env.uploads, "slow");
  auto one = std::async(std::launch::async, [&] { return uploadFile(env.url("/app/install?name=race"), "file", img, "a"); });
  auto two = std::async(std::launch::async, [&] { return uploadFile(env.url("/app/install?name=race"), "file", img, "b"); });
  auto a = one.get(), b = two.get();
  // The multiset ignores which request finished first: exactly one 200 and one 409.
  EXPECT_EQ((std::multiset<long>{a.status, b.status}), (std::multiset<long>{200, 409})) << a.body << " / " << b.body;
  const auto& loser = a.status == 409 ? a : b;
  EXPECT_EQ(loser.body, "app \"race\" already exists");
  env.expectClean({"race"});
}

// Two images whose AppRun links leave the app are refused with the same message. The victim file,
// which sits outside the apps root, and keep's AppRun must both keep their modes.
TEST(AppInstall, AppRunMayLinkOnlyInsideTheApp) {
  InstallEnv env;
  env.tree.addApp("keep", 0700);
  // Where AppRun -> ../../../../victim lands from the app's directory.
  const auto victim = env.tree / "victim";
  writeFile(victim, "#!/bin/sh\n", 0644);
  // Records keep's AppRun mode before the uploads, so any change can be seen afterwards.
  const unsigned keepMode = modeOf(env.apps("keep/AppRun"));
  for (const char* mode : {"apprunout", "apprunapp"}) {
    auto r = uploadFile(env.url("/app/install?name=x"), "file", appImage(env.uploads, mode), "x");
    EXPECT_EQ(r.status, 400) << mode << ": " << r.body;
    EXPECT_EQ(r.body, "invalid appimage: AppRun leads outside the app directory") << mode;
    env.expectClean({"keep"});
  }
  EXPECT_EQ(modeOf(victim), 0644u) << "execute bits set on a file outside the app";
  EXPECT_EQ(modeOf(env.apps("keep/AppRun")), keepMode);
}

// Other requests start children all the time (xpra, the drop tool, other
// installs' extractions); one that forks while an upload is still open for
// writing holds it until its own exec, and the AppImage cannot run meanwhile
// ("Text file busy"). Every install must succeed all the same. (The race is
// rare per install; the process tests show the retry deterministically.)
TEST(AppInstall, InstallsSucceedWhileLaunchesStartChildren) {
  InstallEnv env;
  env.tree.addApp("keep");
  const auto img = appImage(env.uploads, "good");
  // Ends the launcher loops once all installs are done.
  std::atomic<bool> stop{false};
  std::vector<std::thread> launchers;
  // Four threads request launches of keep without pause, so children keep starting while uploads
  // are open.
  for (int t = 0; t < 4; ++t)
    launchers.emplace_back([&] {
      while (!stop) get(env.url("/app/launch?appname=keep"));
    });
  // Installs side by side fork their extractions while the others upload.
  std::mutex mu;
  std::vector<std::string> failures;
  std::set<std::string> names{"keep"};
  std::vector<std::thread> installers;
  // Four installers each run 8 installs, giving 32 names of the form busyT-I plus keep.
  for (int t = 0; t < 4; ++t)
    installers.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const auto name = "busy" + std::to_string(t) + "-" + std::to_string(i);
        auto r = uploadFile(env.url("/app/install?name=" + name), "file", img, "b");
        // The lock guards failures and names, which all installer threads share.
        std::lock_guard lock(mu);
        if (r.status != 200) failures.push_back(name + ": " + std::to_string(r.status) + " " + r.body);
        // Every name is recorded, so expectClean requires all 32 apps to exist.
        names.insert(name);
      }
    });
  for (auto& t : installers) t.join();
  // The launchers stop only after every installer has joined, so launches overlap the whole run.
  stop = true;
  for (auto& t : launchers) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  env.expectClean(names);
}
