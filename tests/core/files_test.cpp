/*
 * Checks the filesystem helpers in core/files.h against real trees built inside a scratch
 * zel::testing::TempDir that each test owns. IsDirExist is probed with directories, links to
 * directories, dangling links, files and paths that run through a file. removeAll is given a
 * nested tree that holds a link to a directory outside it, and a single file. The guarded TempDir
 * is tested on scope exit, after release() and with a parent that does not exist, and the errno
 * text helpers are checked with fixed codes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/files.h"
#include "support/harness.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using zel::testing::exists;
using zel::testing::writeFile;

TEST(IsDirExist, FollowsLinksAndRefusesEverythingElse) {
  zel::testing::TempDir t;
  fs::create_directory(t / "dir");
  writeFile(t / "file", "x");
  // The link points at a real directory, so IsDirExist must follow links for the check on linkdir
  // to pass.
  fs::create_directory_symlink(t / "dir", t / "linkdir");
  // The target is never created, so this link dangles and must not count as a directory.
  fs::create_symlink(t / "absent", t / "dangling");

  EXPECT_TRUE(IsDirExist(t / "dir"));
  EXPECT_TRUE(IsDirExist(t / "linkdir"));
  EXPECT_FALSE(IsDirExist(t / "file"));
  EXPECT_FALSE(IsDirExist(t / "dangling"));
  // The lookup fails because a regular file sits where a directory is needed, and that failure
  // must also read as false.
  EXPECT_FALSE(IsDirExist(t / "file/under"));
  EXPECT_FALSE(IsDirExist(t / "absent"));
  EXPECT_FALSE(IsDirExist(""));
}

TEST(RemoveAll, RemovesTreesWithoutFollowingLinks) {
  zel::testing::TempDir t;
  writeFile(t / "outside/keep", "keep");
  writeFile(t / "tree/a/b/c", "x");
  // The link inside the tree points at a sibling, so the keep file surviving shows that removeAll
  // unlinked the link without descending into it.
  fs::create_directory_symlink(t / "outside", t / "tree/a/link");
  // Root removes entries even from a directory it may not write; anyone else could not.
  if (::geteuid() == 0) ::chmod((t / "tree/a/b").c_str(), 0500);

  // An empty string is removeAll's success result.
  EXPECT_EQ(removeAll(t / "tree"), "");
  EXPECT_FALSE(exists(t / "tree"));
  EXPECT_TRUE(exists(t / "outside/keep"));
  // A path that is already missing also counts as success.
  EXPECT_EQ(removeAll(t / "absent"), "");

  writeFile(t / "single", "x");
  EXPECT_EQ(removeAll(t / "single"), "");
  EXPECT_FALSE(exists(t / "single"));
}

TEST(TempDirGuard, RemovesOnEveryWayOutUnlessReleased) {
  zel::testing::TempDir t;
  std::string kept, dropped;
  {
    auto d = TempDir::make(t.path(), "zel-x-");
    ASSERT_TRUE(d) << d.error();
    writeFile(d.path() + "/f", "x");
    dropped = d.path();
    struct stat st {};
    ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
    // Only the permission bits are compared, and the new directory must be private to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::path(d.path()).filename().string().rfind("zel-x-", 0), 0u);
  }
  {
    auto d = TempDir::make(t.path(), "zel-y-");
    kept = d.path();
    // After release() the guard leaves the directory in place when d goes out of scope.
    d.release();
  }
  EXPECT_FALSE(exists(dropped));
  EXPECT_TRUE(exists(kept));

  auto bad = TempDir::make(t / "absent/deeper", "p-");
  EXPECT_FALSE(bad);
  // The failure text uses the same lower-case errno wording that ErrorTexts checks.
  EXPECT_NE(bad.error().find("no such file or directory"), std::string::npos) << bad.error();
}

TEST(ErrorTexts, ReadLikeTheSystemInLowerCase) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EEXIST), "file exists");
  EXPECT_EQ(pathError("remove", "/x/default", EACCES), "remove /x/default: permission denied");
}

}  // namespace
}  // namespace zel
