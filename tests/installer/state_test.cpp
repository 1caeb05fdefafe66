// The installer state and the placement steps, in process on temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include "core/log.h"
#include "installer/install.h"
#include "installer/state.h"
#include "installer_env.h"

namespace fs = std::filesystem;
using namespace zel::installer;
using namespace zel::installer::testing;

TEST(InstallerState, PercentFollowsTheDownloadCounters) {
  // downloadPercent truncates downloaded*100/total: 1/3 gives 33, 2/3 gives 66 and 999/1000 gives
  // 99. A total of 0 or below gives 0, and downloaded past total is capped at 100, as 7/3 shows.
  // LLONG_MAX - 1 of LLONG_MAX still gives 99, so the result neither overflows nor rounds up.
  struct Case {
    std::int64_t downloaded, total;
    int percent;
  } cases[] = {
      {0, 0, 0},   {5, 0, 0},      {5, -1, 0},   {1, 3, 33},         {2, 3, 66},
      {3, 3, 100}, {7, 3, 100},    {0, 10, 0},   {999, 1000, 99},    {LLONG_MAX - 1, LLONG_MAX, 99},
      {LLONG_MAX, 1, 100},
  };
  for (auto c : cases) EXPECT_EQ(downloadPercent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total;
}

TEST(InstallerState, SnapshotCopiesTheFieldsAndJudgesInstalledFromDisk) {
  zel::log::init();
  TempDir root;
  // The first InstallConfig field is the directory in which the state looks for wps.
  auto state = std::make_shared<wechatInstallState>(InstallConfig{root.path(), "", "", ""});
  auto s = state->snapshot();
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.installing);
  EXPECT_EQ(s.stage, "");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.downloaded, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.percent, 0);

  state->setTotal(300);
  state->addDownloaded(100);
  state->addDownloaded(50);
  state->setStage("downloading");
  state->setError("");  // no error: nothing changes
  s = state->snapshot();
  // The two additions sum to 150 of 300, which gives percent 50.
  EXPECT_EQ(s.downloaded, 150);
  EXPECT_EQ(s.total, 300);
  EXPECT_EQ(s.percent, 50);
  EXPECT_EQ(s.stage, "downloading");
  EXPECT_EQ(s.error, "");
  state->setError("boom");
  EXPECT_EQ(state->snapshot().error, "boom");

  // Installed-ness is AppRun of "wps" after following links, and not a directory.
  struct Case {
    const char* what;
    std::function<void()> make;
    bool installed;
  } cases[] = {
      {"file", [&] { writeFile(root / "wps/AppRun", "x", 0644); }, true},
      {"directory", [&] { fs::create_directories(root / "wps/AppRun"); }, false},
      {"link to a file", [&] { writeFile(root / "real", "x"); fs::create_directories(root / "wps");
                               fs::create_symlink(root / "real", root / "wps/AppRun"); }, true},
      {"dangling link", [&] { fs::create_directories(root / "wps"); fs::create_symlink("nowhere", root / "wps/AppRun"); },
       false},
      {"no AppRun", [&] { fs::create_directories(root / "wps"); }, false},
  };
  // installed holds only when wps/AppRun resolves to an existing non-directory. A link to a file
  // counts; a dangling link or a directory does not.
  for (auto& c : cases) {
    // Each case starts with no wps. root/real stays, but only the link case uses it.
    fs::remove_all(root / "wps");
    c.make();
    EXPECT_EQ(state->snapshot().installed, c.installed) << c.what;
    // The snapshot and the free function must agree on every case.
    EXPECT_EQ(isWechatInstalled(root.path()), c.installed) << c.what;
  }
}

TEST(InstallerPlacement, ReplaceFinalDirMovesTheFormerEntryAsideAndBack) {
  zel::log::init();
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> former;  // what stands at wps before
    bool treeThere;                              // the extracted tree exists
  } cases[] = {
      {"nothing there", [](const TempDir&) {}, true},
      {"an app without AppRun", [](const TempDir& d) { writeFile(d / "apps/wps/old.txt", "old"); }, true},
      {"a link out of the root",
       [](const TempDir& d) {
         writeFile(d / "outside/keep.txt", "keep");
         fs::create_symlink(d / "outside", d / "apps/wps");
       },
       true},
      {"no tree: the former app comes back", [](const TempDir& d) { writeFile(d / "apps/wps/old.txt", "old"); },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::create_directories(d / "apps");
    fs::create_directories(d / "work");
    c.former(d);
    const bool hadFormer = exists(d / "apps/wps");
    if (c.treeThere) writeFile(d / "work/squashfs-root/AppRun", "new", 0755);

    // replaceFinalDir moves whatever stands at the final path into the work dir as former-wps,
    // then moves the tree in. Without a tree it reports an error and puts the former entry back.
    auto err = replaceFinalDir(d / "work/squashfs-root", d / "apps/wps", d / "work");
    if (c.treeThere) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(readFile(d / "apps/wps/AppRun"), "new");
      EXPECT_EQ(exists(d / "apps/wps/old.txt"), false);
      // former-wps exists exactly when something stood at wps before.
      EXPECT_EQ(exists(d / "work/former-wps"), hadFormer);
    } else {
      EXPECT_NE(err, "");
      EXPECT_EQ(readFile(d / "apps/wps/old.txt"), "old");
    }
    // Whatever stood there was moved, never entered: a link's target keeps its content.
    if (exists(d / "outside")) {
      EXPECT_EQ(readFile(d / "outside/keep.txt"), "keep");
    }
    // In every case apps holds wps alone, with no leftover beside it.
    EXPECT_EQ(entries(d / "apps"), (std::set<std::string>{"wps"}));
  }
}

TEST(InstallerPlacement, DefaultLinkIsMadeOnlyWhereNothingIs) {
  zel::log::init();
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;
    std::string linkText;  // "" = not a link afterwards
  } cases[] = {
      {"absent", [](const TempDir&) {}, "APPDIR"},
      {"link to another app", [](const TempDir& d) { fs::create_symlink(d / "apps/gimp", d / "apps/default"); },
       "GIMP"},
      {"dangling link", [](const TempDir& d) { fs::create_symlink("nowhere", d / "apps/default"); }, "nowhere"},
      {"a file", [](const TempDir& d) { writeFile(d / "apps/default", "x"); }, ""},
  };
  // ensureWechatDefaultLink returns no error in every case, and it creates a link to the app dir
  // only where nothing stands. An existing link, even a dangling one, keeps its text. A regular
  // file stays, so linkText reads it as empty.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    fs::create_directories(d / "apps/wps");
    c.make(d);
    EXPECT_EQ(ensureWechatDefaultLink(d / "apps", d / "apps/wps"), "");
    // APPDIR and GIMP are markers for paths that are only known once d exists.
    auto want = c.linkText == "APPDIR" ? d / "apps/wps" : c.linkText == "GIMP" ? d / "apps/gimp" : c.linkText;
    EXPECT_EQ(linkText(d / "apps/default"), want);
  }
}
