// The apps root model on real temporary directories.
#include "apps/catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/harness.h"

namespace fs = std::filesystem;
using zel::apps::Catalogue;
using zel::apps::isSafeAppName;
using zel::testing::writeFile;

namespace {

// A fresh apps root inside its own temporary directory, with a Catalogue already pointed at it.
struct Root {
  zel::testing::TempDir tmp;
  std::string apps = tmp / "apps";
  Catalogue cat{apps};
  Root() { fs::create_directories(apps); }
  std::string at(const std::string& rel) const { return apps + "/" + rel; }
  // Mode 0 for either launch file means that file is not written, so app("d", 0) makes an empty
  // app directory.
  void app(const std::string& name, unsigned appRun = 0755, unsigned wrapper = 0) const {
    fs::create_directories(at(name));
    if (appRun) writeFile(at(name + "/AppRun"), "#!/bin/sh\n", appRun);
    if (wrapper) writeFile(at(name + "/AppRun.wrapper"), "#!/bin/sh\n", wrapper);
  }
  void link(const std::string& target, const std::string& name = "default") const {
    ASSERT_EQ(::symlink(target.c_str(), at(name).c_str()), 0) << name;
  }
  // On failure, returns the error text in angle brackets, so a comparison shows why no link could
  // be read.
  std::string linkText(const std::string& name = "default") const {
    std::error_code ec;
    auto t = fs::read_symlink(at(name), ec);
    return ec ? "<" + ec.message() + ">" : t.string();
  }
};

}  // namespace

// Names of 1 to 128 bytes are accepted and 129 are not. The empty name, "." and ".." are refused,
// while "...", a leading dot or dash, and "default" are accepted. Space, slash, colon, tab, NUL
// and bytes outside ASCII are refused.
TEST(AppName, Rule) {
  const std::string s128(128, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},          {s128, true},          {s128 + "a", false},   {"", false},
      {".hidden", true},    {"-dash", true},       {"a..b", true},        {"A_z-0.9", true},
      {".", false},         {"..", false},         {"...", true},         {"a b", false},
      {"a/b", false},       {"/", false},          {"caf\xc3\xa9", false}, {"\xff", false},
      {"tab\t", false},     {"nul\0x", false},     {"default", true},     {"a:b", false},
  };
  // The literal "nul\0x" stops at its NUL when it becomes a std::string, leaving "nul". Rebuilding
  // row 17 with an explicit length of 5 puts the NUL inside the name.
  cases[17].name = std::string("nul\0x", 5);
  for (const auto& c : cases) EXPECT_EQ(isSafeAppName(c.name), c.ok) << '"' << c.name << '"';
}

// A regular file with any execute bit (owner, group or other) counts. Links are followed to their
// target, while directories, dangling links and absent paths do not count.
TEST(AppCatalogue, ExecutableTest) {
  Root r;
  writeFile(r.at("x"), "", 0755);
  writeFile(r.at("groupx"), "", 0610);
  writeFile(r.at("otherx"), "", 0601);
  writeFile(r.at("plain"), "", 0644);
  fs::create_directories(r.at("dir"));
  r.link("x", "lx");
  r.link("plain", "lplain");
  r.link("missing", "dangling");
  for (auto [name, want] : {std::pair{"x", true}, {"groupx", true}, {"otherx", true}, {"plain", false},
                            {"dir", false}, {"lx", true}, {"lplain", false}, {"dangling", false}, {"none", false}})
    EXPECT_EQ(zel::apps::isExecutableFile(r.at(name)), want) << name;
}

// "B" comes before "a" because the order is by byte, and uppercase letters have lower bytes.
TEST(AppCatalogue, ListsUsableAppsInByteOrder) {
  Root r;
  r.app("b");
  r.app("a");
  r.app("B");
  writeFile(r.at("c"), "", 0755);
  r.app("d", 0);                  // no launch file
  // w's wrapper has no execute bit, so w runs AppRun. v's AppRun has none, so v runs the wrapper.
  r.app("w", 0755, 0644);         // wrapper without execute bit
  r.app("v", 0644, 0755);         // wrapper only
  r.app("n", 0644, 0644);         // neither executable
  r.app("has space");             // fails the name rule
  fs::create_directories(r.tmp / "elsewhere");
  writeFile(r.tmp / "elsewhere/AppRun", "", 0755);
  // A link to a directory outside the root is listed, and its exec path goes through the link's
  // name inside the root.
  r.link(r.tmp / "elsewhere", "linked");
  r.link(r.apps + "/missing", "gone");

  auto list = r.cat.listApps();
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : list.apps) got.emplace_back(e.name, e.exec);
  std::vector<std::pair<std::string, std::string>> want{
      {"B", r.at("B/AppRun")}, {"a", r.at("a/AppRun")},   {"b", r.at("b/AppRun")},
      {"linked", r.at("linked/AppRun")}, {"v", r.at("v/AppRun.wrapper")}, {"w", r.at("w/AppRun")},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(list.defaultName, "");
  EXPECT_FALSE(zel::testing::exists(r.at("default"))) << "no wps, so no link is made";
}

TEST(AppCatalogue, UnreadableRootListsNothing) {
  zel::testing::TempDir tmp;
  Catalogue missing(tmp / "nope");
  EXPECT_TRUE(missing.listApps().apps.empty());
  writeFile(tmp / "file", "x");
  Catalogue notDir(tmp / "file");
  EXPECT_TRUE(notDir.listApps().apps.empty());
}

// With only wps present and no default entry, listing creates the default link and reports wps.
TEST(AppCatalogue, WpsBecomesDefaultOnlyWithoutAnyDefaultEntry) {
  Root r;
  r.app("wps");
  auto list = r.cat.listApps();
  EXPECT_EQ(list.defaultName, "wps");
  EXPECT_EQ(r.linkText(), r.apps + "/wps") << "the link target is the root's absolute path";

  // A dangling link stays as it is, and so does a plain file.
  Root d;
  d.app("wps");
  d.link(d.apps + "/gone");
  EXPECT_EQ(d.cat.resolveDefaultTargetName(), "");
  EXPECT_EQ(d.linkText(), d.apps + "/gone");

  Root f;
  f.app("wps");
  writeFile(f.at("default"), "x");
  EXPECT_EQ(f.cat.resolveDefaultTargetName(), "");
  EXPECT_EQ(zel::testing::readFile(f.at("default")), "x");
}

// Each case builds a fresh root. The answer is the target's last name, kept as written even when
// it is itself a link. Dangling targets, plain files, targets outside the root, the root itself
// and names that fail the name rule give "".
TEST(AppCatalogue, ResolvesDefaultLinkTargets) {
  struct Case {
    std::string label;
    std::string target;  // "%" stands for the apps root
    std::string want;
  } cases[] = {
      {"absolute", "%/foo", "foo"},
      {"relative", "foo", "foo"},
      {"relative with dots", "./x/../foo/", "foo"},
      {"deeper directory", "%/other/foo", "foo"},
      {"dangling", "%/missing", ""},
      {"outside the root", "%/../outside", ""},
      {"outside absolute", "/tmp", ""},
      {"the root itself", "%", ""},
      {"root with slash", "%/", ""},
      {"a file", "%/file", ""},
      {"bad last name", "%/has space", ""},
      {"through a link", "%/alias", "alias"},
  };
  for (const auto& c : cases) {
    Root r;
    r.app("foo");
    fs::create_directories(r.at("other/foo"));
    fs::create_directories(r.at("has space"));
    fs::create_directories(r.tmp / "outside");
    writeFile(r.at("file"), "");
    r.link(r.apps + "/foo", "alias");
    std::string t = c.target;
    // Only the first "%" is replaced, and each target holds at most one.
    if (auto k = t.find('%'); k != std::string::npos) t.replace(k, 1, r.apps);
    r.link(t);
    EXPECT_EQ(r.cat.resolveDefaultTargetName(), c.want) << c.label;
  }
}

TEST(AppCatalogue, SetDefaultTarget) {
  Root r;
  r.app("foo");
  r.app("bar");
  // Surrounding spaces and tabs are trimmed, an empty return means success, and the link is
  // written with the app's absolute path.
  EXPECT_EQ(r.cat.setDefaultTarget("  foo \t"), "");
  EXPECT_EQ(r.linkText(), r.apps + "/foo");
  EXPECT_EQ(r.cat.resolveDefaultTargetName(), "foo");

  struct Case {
    std::string name, err;
  } refusals[] = {
      {"", "missing name"},
      {"   ", "missing name"},
      {"default", "invalid name"},
      {" default ", "invalid name"},
      {"../foo", "invalid name"},
      {"x", "app \"x\" not found"},
  };
  // Each refusal returns its message and leaves the earlier link to foo in place.
  for (const auto& c : refusals) {
    EXPECT_EQ(r.cat.setDefaultTarget(c.name), c.err) << c.name;
    EXPECT_EQ(r.linkText(), r.apps + "/foo") << "unchanged after " << c.name;
  }
  writeFile(r.at("file"), "");
  // A regular file under the root is not an app, so it is reported as not found.
  EXPECT_EQ(r.cat.setDefaultTarget("file"), "app \"file\" not found");

  // A dangling link is replaced; a non-link is refused.
  ASSERT_EQ(::unlink(r.at("default").c_str()), 0);
  r.link("nowhere");
  // An existing dangling link is replaced by the new one.
  EXPECT_EQ(r.cat.setDefaultTarget("bar"), "");
  EXPECT_EQ(r.linkText(), r.apps + "/bar");
  ASSERT_EQ(::unlink(r.at("default").c_str()), 0);
  fs::create_directories(r.at("default"));
  // A directory named default is not replaced. The message quotes its full path.
  EXPECT_EQ(r.cat.setDefaultTarget("bar"), "\"" + r.at("default") + "\" exists and is not a symlink");
}

// The missing root directories are created even though the requested app is then not found.
TEST(AppCatalogue, SetDefaultMakesTheRoot) {
  zel::testing::TempDir tmp;
  Catalogue cat(tmp / "a/b/apps");
  EXPECT_EQ(cat.setDefaultTarget("x"), "app \"x\" not found");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/apps"));
}

TEST(AppCatalogue, LaunchNameResolution) {
  Root r;
  r.app("foo");
  struct Case {
    std::string in, name;
    unsigned status;
    std::string err;
  } cases[] = {
      {"", "", 400, "missing appname"}, {"  ", "", 400, "missing appname"},
      {" foo ", "foo", 0, ""},          {"default", "default", 0, ""},
      {"a/b", "", 400, "invalid appname"}, {"a b", "", 400, "invalid appname"},
  };
  for (const auto& c : cases) {
    auto got = r.cat.resolveLaunchAppName(c.in);
    EXPECT_EQ(got.status, c.status) << c.in;
    EXPECT_EQ(got.error, c.err) << c.in;
    // Status 0 means accepted, and the name is checked only then. "default" passes through as
    // given, without resolving the link.
    if (c.status == 0) {
      EXPECT_EQ(got.name, c.name);
    }
  }
  ASSERT_EQ(r.cat.setDefaultTarget("foo"), "");
  // Once a default link exists, a blank name resolves to its target instead of failing with 400.
  EXPECT_EQ(r.cat.resolveLaunchAppName(" ").name, "foo");
}

// The constructor makes a relative root absolute against the working directory and drops "./" and
// the trailing slash, even though the directory does not exist.
TEST(AppCatalogue, RelativeRootIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  Catalogue cat("rel/./apps/");
  EXPECT_EQ(cat.root(), std::string(cwd) + "/rel/apps");
}
