// /app/delete and /app/wrapper against the real agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app_env.h"

namespace fs = std::filesystem;
using namespace zel::apps::testing;
using nlohmann::ordered_json;

namespace {

// The exact text GET /app/wrapper returns when no AppRun.wrapper exists yet. ReadSaveDelete
// compares the whole JSON reply against it and pins its length at 146 bytes, so any change to the
// agent's template has to be copied here.
const std::string kTemplate =
    "#!/bin/bash\nset -e\n\n# Auto-generated AppRun.wrapper\n"
    "# You can edit this file to customize app launch behavior.\n"
    "exec \"$(dirname \"$0\")/AppRun\" \"$@\"\n";

// Returns the raw target text of a symlink without following it. The error_code overload reports
// failure instead of throwing, so a missing path or a non-link gives an empty string.
std::string linkText(const std::string& p) {
  std::error_code ec;
  return fs::read_symlink(p, ec).string();
}

// Returns the permission and special bits of p, following symlinks because it uses stat. A failure
// gives 0xffff, which the 07777 mask can never produce, so a missing file fails every mode
// comparison instead of matching some mode.
unsigned modeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

}  // namespace

// Each case puts a "default" symlink in the apps root, deletes an app, and checks whether the
// agent cleared the link. In this table the link is cleared for foo, for a dotted spelling of foo
// and for bar/foo inside the root. It is kept for bar, for a path outside the root and when there
// is no link.
TEST(AppDelete, DefaultLinkClearing) {
  // linkText has its first '%' replaced by the apps root; del is the name sent; cleared is the
  // expected default_cleared value and also decides whether the link must survive.
  struct Case {
    std::string label, linkTarget;  // "%" = the apps root; "" = no link
    std::string del;
    bool cleared;
  } cases[] = {
      {"absolute link to it", "%/foo", "foo", true},
      {"relative link to it", "foo", "foo", true},
      {"link with dots", "%/./bar/../foo/", "foo", true},
      {"into another app's tree", "%/bar/foo", "foo", true},
      {"another app", "%/bar", "foo", false},
      {"outside the root", "/elsewhere/foo", "foo", false},
      {"no link", "", "foo", false},
  };
  // Each case builds a fresh AppEnv, so a deleted app or a cleared link from one case cannot
  // affect the next.
  for (const auto& c : cases) {
    AppEnv env;
    env.tree.addApp("foo");
    env.tree.addApp("bar");
    // bar/foo gives the "into another app's tree" link a real target, and lets the test check that
    // deleting foo leaves bar's tree alone.
    fs::create_directories(env.apps("bar/foo"));
    std::string t = c.linkTarget;
    // Only the first '%' is replaced. For example, "%/foo" becomes "<apps root>/foo", while "foo"
    // stays relative and so resolves against the directory that holds the link, which is the apps
    // root itself.
    if (auto k = t.find('%'); k != std::string::npos) t.replace(k, 1, env.apps());
    // An empty target is the "no link" case: no default entry exists at all, and the reply must
    // still say false.
    if (!t.empty()) {
      ASSERT_EQ(::symlink(t.c_str(), env.apps("default").c_str()), 0);
    }
    auto r = http("DELETE", env.url("/app/delete?name=" + c.del));
    ASSERT_EQ(r.status, 200) << c.label << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The body is compared byte for byte, so the member order (alphabetical) and the trailing
    // newline are part of what is checked.
    EXPECT_EQ(r.body, std::string("{\"default_cleared\":") + (c.cleared ? "true" : "false") +
                          ",\"deleted\":true,\"name\":\"" + c.del + "\"}\n")
        << c.label;
    EXPECT_FALSE(exists(env.apps(c.del))) << c.label;
    EXPECT_TRUE(exists(env.apps("bar"))) << c.label;
    // Link survival is only checked when a link was planted; after a clear the entry must be gone,
    // otherwise it must still be there.
    if (!t.empty()) {
      EXPECT_EQ(exists(env.apps("default")), !c.cleared) << c.label;
    }
    // The logged name is hard-coded as foo; this only works because every case deletes foo.
    EXPECT_TRUE(env.agent->waitForLog(std::string("/app/delete success: name=\"foo\" defaultCleared=") +
                                      (c.cleared ? "true" : "false")))
        << c.label;
  }
}

// Every refused request must leave files as they were. The table covers wrong methods, empty or
// blank names, reserved and path-like names, an absent app, an app directory that is a symlink,
// and a plain file.
TEST(AppDelete, RefusalsTouchNothing) {
  AppEnv env;
  env.tree.addApp("foo");
  // The outside directory holds a sentinel file; alias points there, so following the link during
  // a delete would remove precious.
  TempDir outside;
  writeFile(outside / "precious", "keep");
  ASSERT_EQ(::symlink(outside.path().c_str(), env.apps("alias").c_str()), 0);
  writeFile(env.apps("file"), "x");
  // A plain directory named default is never removed.
  fs::create_directories(env.apps("default"));
  struct Case {
    std::string method, query;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "name=foo", 405, ""},
      {"PUT", "name=foo", 405, ""},
      {"DELETE", "", 400, "missing name"},
      {"DELETE", "name=%20", 400, "missing name"},
      {"DELETE", "name=default", 400, "invalid name"},
      {"DELETE", "name=..", 400, "invalid name"},
      {"DELETE", "name=a%2Fb", 400, "invalid name"},
      {"POST", "name=absent", 404, "app \"absent\" not found"},
      {"DELETE", "name=alias", 400, "refuse to delete symlink app dir"},
      {"DELETE", "name=file", 400, "app path is not a dir"},
  };
  // GET and PUT get 405 with an empty body, while POST is accepted like DELETE (the absent app
  // gets 404, not 405). Names are decoded and trimmed first: %20 becomes empty, so "missing name",
  // and %2F becomes a slash, so "invalid name".
  for (const auto& c : cases) {
    auto r = http(c.method, env.url("/app/delete?" + c.query));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  // After all the refusals the sentinel, the alias link and the plain file must all be unchanged.
  EXPECT_EQ(readFile(outside / "precious"), "keep");
  EXPECT_TRUE(exists(env.apps("alias")));
  EXPECT_TRUE(exists(env.apps("file")));
  // Only two of the refusals have their log lines checked.
  EXPECT_TRUE(env.agent->waitForLog("/app/delete rejected: symlink app dir name=\"alias\""));
  EXPECT_TRUE(env.agent->waitForLog("/app/delete rejected: app not found name=\"absent\""));

  // Links inside the app are removed, never followed.
  ASSERT_EQ(::symlink(outside.path().c_str(), env.apps("foo/link").c_str()), 0);
  // The name "%20foo%20" is trimmed to foo. default_cleared is false because default here is a
  // real directory, not a link.
  auto r = http("POST", env.url("/app/delete?name=%20foo%20"));
  EXPECT_EQ(r.body, "{\"default_cleared\":false,\"deleted\":true,\"name\":\"foo\"}\n");
  // foo/link pointed at outside, so an unchanged sentinel shows the delete removed the link itself
  // and did not descend through it.
  EXPECT_EQ(readFile(outside / "precious"), "keep");
  EXPECT_TRUE(fs::is_directory(env.apps("default")));
}

// Reads the template for a fresh app, runs a table of saves, then checks the file mode, the
// read-back, two deletes, a dangling link and a directory sitting at the wrapper path.
TEST(AppWrapper, ReadSaveDelete) {
  AppEnv env;
  env.tree.addApp("foo");
  const auto path = env.apps("foo/AppRun.wrapper");
  auto r = get(env.url("/app/wrapper?appname=foo"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // ordered_json keeps insertion order. Listing the keys alphabetically makes dump() match the
  // agent's output byte for byte.
  ordered_json want{{"appname", "foo"}, {"content", kTemplate}, {"exists", false}, {"path", path}, {"template", true}};
  EXPECT_EQ(r.body, want.dump() + "\n");
  EXPECT_EQ(kTemplate.size(), 146u);
  // A GET that returns the template must not create the file.
  EXPECT_FALSE(exists(path)) << "the template is never written";

  // stored is what the file must hold after a successful save. For example, "a\r\nb" is stored as
  // "a\nb\n": CRLF becomes LF and a final newline is added. "x\n" keeps its single newline, and a
  // lone CR is left in place. The key match ignores case, bytes after the first JSON value are
  // ignored, null counts as empty, and a non-string content or a body of 1 MiB or more is
  // rejected.
  struct Save {
    std::string body;
    long status;
    std::string reply, stored;
  } saves[] = {
      {R"({"content":"a\r\nb"})", 200, "", "a\nb\n"},
      {R"({"content":"x\n"})", 200, "", "x\n"},
      {R"({"content":"\r\n"})", 200, "", "\n"},
      {R"({"content":"lone\rcr"})", 200, "", "lone\rcr\n"},
      {R"({"CoNtEnT":"case"} and then anything)", 200, "", "case\n"},
      {R"({"other":1,"content":"o"})", 200, "", "o\n"},
      {R"({"content":""})", 400, "empty content", ""},
      {R"({})", 400, "empty content", ""},
      {R"({"content":null})", 400, "empty content", ""},
      {R"(null)", 400, "empty content", ""},
      {R"({"content":5})", 400, "invalid json body", ""},
      {R"(["content"])", 400, "invalid json body", ""},
      {R"({"content":"unterminated)", 400, "invalid json body", ""},
      {"", 400, "invalid json body", ""},
      {"{\"content\":\"" + std::string(1 << 20, 'a') + "\"}", 400, "invalid json body", ""},
  };
  // Tracks the most recent successful content, so each refusal can be checked against what the
  // previous success left.
  std::string stored;
  for (const auto& s : saves) {
    auto res = http("POST", env.url("/app/wrapper?appname=foo"), s.body, {"Content-Type: application/json"});
    EXPECT_EQ(res.status, s.status) << s.body.substr(0, 60);
    // A refusal replies with a plain-text message, and the file must keep the previous success's
    // content.
    if (s.status != 200) {
      EXPECT_EQ(res.body, s.reply) << s.body.substr(0, 60);
      EXPECT_EQ(readFile(path), stored) << "a refusal changes nothing";
      continue;
    }
    EXPECT_EQ(res.body, ordered_json({{"appname", "foo"}, {"path", path}, {"saved", true}}).dump() + "\n");
    stored = s.stored;
    EXPECT_EQ(readFile(path), stored);
    // The logged byte count is the size after normalization; for "a\r\nb" it is 4, not the 5 bytes
    // sent.
    EXPECT_TRUE(env.agent->waitForLog("/app/wrapper saved: appname=\"foo\" path=\"" + path +
                                      "\" bytes=" + std::to_string(stored.size())));
  }
  // The file is set to 0600 before the save, so the 0755 afterwards shows that each save resets
  // the mode rather than keeping the existing one.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(http("POST", env.url("/app/wrapper?appname=foo"), R"({"content":"m"})").status, 200);
  EXPECT_EQ(modeOf(path), 0755u);

  // Once a file exists, GET returns its contents with exists true and template false.
  auto read = ordered_json::parse(get(env.url("/app/wrapper?appname=foo")).body);
  EXPECT_EQ(read["content"], "m\n");
  EXPECT_EQ(read["exists"], true);
  EXPECT_EQ(read["template"], false);

  // Delete is idempotent: the second call still reports deleted true, with existed false.
  auto del = http("DELETE", env.url("/app/wrapper?appname=foo"));
  EXPECT_EQ(del.body,
            ordered_json({{"appname", "foo"}, {"deleted", true}, {"existed", true}, {"path", path}}).dump() + "\n");
  EXPECT_FALSE(exists(path));
  auto again = http("DELETE", env.url("/app/wrapper?appname=foo"));
  EXPECT_EQ(ordered_json::parse(again.body)["existed"], false);
  EXPECT_EQ(ordered_json::parse(again.body)["deleted"], true);

  // A dangling link counts as absent and stays.
  ASSERT_EQ(::symlink("nowhere", path.c_str()), 0);
  // A dangling wrapper link is reported as not existing, and the delete leaves it in place with
  // its text unchanged. It is then unlinked by hand before the next step.
  EXPECT_EQ(ordered_json::parse(http("DELETE", env.url("/app/wrapper?appname=foo")).body)["existed"], false);
  EXPECT_EQ(linkText(path), "nowhere");
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A directory in its place cannot be read.
  fs::create_directories(path);
  // A directory at the wrapper path makes GET fail with 502 and the read error. DELETE counts the
  // directory as existing and removes it, since it is empty.
  auto dirRead = get(env.url("/app/wrapper?appname=foo"));
  EXPECT_EQ(dirRead.status, 502);
  EXPECT_EQ(dirRead.body, "read wrapper failed: read " + path + ": is a directory");
  EXPECT_EQ(ordered_json::parse(http("DELETE", env.url("/app/wrapper?appname=foo")).body)["existed"], true);
  EXPECT_FALSE(exists(path)) << "an empty directory is removed";
}

// For wrapper requests the appname is checked before the method. PUT with an empty, invalid or
// absent name gets 400, and only PUT or HEAD for the valid foo gets 405. An absent app gives 400
// here, where /app/delete gives 404.
TEST(AppWrapper, NamesAndMethods) {
  AppEnv env;
  env.tree.addApp("foo");
  // A regular file in the apps root is not an app, so "file" is reported as not found.
  writeFile(env.apps("file"), "");
  struct Case {
    std::string method, query;
    long status;
    std::string body;
  } cases[] = {
      {"PUT", "appname=", 400, "missing appname"},
      {"GET", "", 400, "missing appname"},
      {"GET", "appname=a%20b", 400, "invalid appname"},
      {"PUT", "appname=..", 400, "invalid appname"},
      {"GET", "appname=absent", 400, "app \"absent\" not found"},
      {"GET", "appname=file", 400, "app \"file\" not found"},
      {"PUT", "appname=absent", 400, "app \"absent\" not found"},
      {"PUT", "appname=foo", 405, ""},
      {"HEAD", "appname=foo", 405, ""},
  };
  for (const auto& c : cases) {
    auto r = http(c.method, env.url("/app/wrapper?" + c.query));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.query;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.query;
  }
  // A method refusal for a valid app is logged at info level.
  EXPECT_EQ(logLevelOf(*env.agent, "/app/wrapper rejected: method=PUT appname=\"foo\""), "info");
  // The not-found log line carries the underlying error after err=, so only its start is matched.
  EXPECT_TRUE(env.agent->waitForLog("/app/wrapper rejected: app not found appname=\"absent\" err="));

  // "default" works through the default link.
  ASSERT_EQ(post(env.url("/app/default?name=foo")).status, 200);
  auto r = http("POST", env.url("/app/wrapper?appname=%20default%20"), R"({"content":"#!/bin/sh"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ordered_json::parse(r.body)["path"], env.apps("default/AppRun.wrapper"));
  EXPECT_EQ(readFile(env.apps("foo/AppRun.wrapper")), "#!/bin/sh\n");
  // Once a wrapper is saved, /app/list reports it as foo's exec.
  auto list = ordered_json::parse(get(env.url("/app/list")).body);
  EXPECT_EQ(list["apps"][0]["exec"], env.apps("foo/AppRun.wrapper")) << "the saved wrapper is preferred";
}

// The wrapper may be a link, and the app directory may be reached through one,
// but no method ever reads, writes, chmods or removes a file outside.
TEST(AppWrapper, LinksAreFollowedOnlyInsideTheApp) {
  // Sets up files outside the apps root with known contents and modes; they are rechecked after
  // every case.
  AppEnv env;
  TempDir outside;
  writeFile(outside / "shadow", "secret", 0640);
  writeFile(outside / "app/AppRun", "#!/bin/sh\n", 0755);
  writeFile(outside / "app/AppRun.wrapper", "theirs", 0644);
  env.tree.addApp("foo");
  env.tree.addApp("bar");
  writeFile(env.apps("bar/AppRun.wrapper"), "bar's", 0644);
  fs::create_directories(env.apps("foo/usr/bin"));
  writeFile(env.apps("foo/usr/bin/w"), "inner wrapper\n", 0644);
  // alias is an app directory that points outside the root, to an app-like tree. inner is a
  // relative link to foo that stays inside the root.
  ASSERT_EQ(::symlink((outside / "app").c_str(), env.apps("alias").c_str()), 0);
  ASSERT_EQ(::symlink("foo", env.apps("inner").c_str()), 0);

  // Builds the expected refusal for a wrapper link that leaves its app; the quoted path is spelled
  // under the apps root, not as the link's target.
  auto outsideBody = [&](const std::string& app) {
    return "\"" + env.apps(app + "/AppRun.wrapper") + "\" leads outside the app directory";
  };
  // The cases depend on their order. The second case writes foo/usr/bin/w through the link. The
  // "inner" case then reads that text back through inner -> foo. The last case removes the link.
  struct Case {
    std::string label;
    std::string linkText;  // what foo/AppRun.wrapper is made to be ("" = no change)
    std::string app;
    std::string method;
    long status;
    std::string body;  // expected body, or a JSON member to check when 200
  } cases[] = {
      {"a link into the app", "usr/bin/w", "foo", "GET", 200, "inner wrapper\n"},
      {"saved through a link into the app", "usr/bin/w", "foo", "POST", 200, ""},
      {"an absolute link out", outside / "shadow", "foo", "GET", 400, outsideBody("foo")},
      {"written through an absolute link out", outside / "shadow", "foo", "POST", 400, outsideBody("foo")},
      {"removed through an absolute link out", outside / "shadow", "foo", "DELETE", 400, outsideBody("foo")},
      {"a relative link out", fs::relative(outside / "shadow", env.apps("foo")).string(), "foo", "GET", 400,
       outsideBody("foo")},
      {"a link to another app's wrapper", "../bar/AppRun.wrapper", "foo", "POST", 400, outsideBody("foo")},
      {"an app directory that is a link out", "", "alias", "GET", 400, "app \"alias\" lies outside the apps root"},
      {"written in an app directory that is a link out", "", "alias", "POST", 400,
       "app \"alias\" lies outside the apps root"},
      {"removed in an app directory that is a link out", "", "alias", "DELETE", 400,
       "app \"alias\" lies outside the apps root"},
      {"an app directory that links to another app", "usr/bin/w", "inner", "GET", 200, "#!/bin/sh\necho mine\n"},
      {"removing a link into the app", "usr/bin/w", "foo", "DELETE", 200, ""},
  };
  for (const auto& c : cases) {
    // The unlink result is ignored because the first case has no wrapper yet. Relative link text
    // resolves against foo; for example, "../bar/AppRun.wrapper" reaches bar's wrapper, which must
    // be refused.
    if (!c.linkText.empty()) {
      ::unlink(env.apps("foo/AppRun.wrapper").c_str());
      ASSERT_EQ(::symlink(c.linkText.c_str(), env.apps("foo/AppRun.wrapper").c_str()), 0) << c.label;
    }
    // The same JSON body goes with every method; it is the content the POST cases save.
    auto r = http(c.method, env.url("/app/wrapper?appname=" + c.app), R"({"content":"#!/bin/sh\necho mine"})");
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    // A refusal's whole body is compared. For a 200, only a GET's content is checked; 200 replies
    // to POST and DELETE are not inspected here.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << c.label;
    } else if (c.method == "GET") {
      EXPECT_EQ(ordered_json::parse(r.body)["content"], c.body) << c.label;
    }
    // Nothing outside the app ever changes.
    EXPECT_EQ(readFile(outside / "shadow"), "secret") << c.label;
    // Modes are checked as well as contents, so a chmod that reached a file outside the app would
    // be caught.
    EXPECT_EQ(modeOf(outside / "shadow"), 0640u) << c.label;
    EXPECT_EQ(readFile(outside / "app/AppRun.wrapper"), "theirs") << c.label;
    EXPECT_EQ(modeOf(outside / "app/AppRun.wrapper"), 0644u) << c.label;
    EXPECT_EQ(readFile(env.apps("bar/AppRun.wrapper")), "bar's") << c.label;
  }
  // The save went to the link's target inside, with the wrapper's mode; the
  // removal took the link and left its target.
  EXPECT_EQ(readFile(env.apps("foo/usr/bin/w")), "#!/bin/sh\necho mine\n");
  // The 0755 mode landed on usr/bin/w, the file actually written through the link.
  EXPECT_EQ(modeOf(env.apps("foo/usr/bin/w")), 0755u);
  // The final DELETE took the link, while its target kept the saved text.
  EXPECT_FALSE(exists(env.apps("foo/AppRun.wrapper")));
  // Both kinds of link refusal are logged with their own reason.
  EXPECT_TRUE(env.agent->waitForLog("/app/wrapper rejected: wrapper outside the app dir appname=\"foo\""));
  EXPECT_TRUE(env.agent->waitForLog("/app/wrapper rejected: app dir outside the apps root appname=\"alias\""));
}
