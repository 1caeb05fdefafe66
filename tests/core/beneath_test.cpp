// Opening beneath a directory: links are followed only while they stay inside.
// Every case runs through openat2 and through the user-space walk, which must
// agree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/beneath.h"
#include "support/harness.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using zel::testing::exists;
using zel::testing::readFile;
using zel::testing::writeFile;

using OpenFn = std::expected<Fd, int> (*)(int, std::string_view, int, mode_t);
struct Way {
  const char* name;
  OpenFn open;
};
const Way kWays[] = {{"openat2", &beneath::open}, {"walk", &beneath::openByWalk}};

std::string readAll(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// root/ holds files, inner links and links of every kind that leave it;
// outside/ beside it holds what must never be reached.
struct Tree {
  zel::testing::TempDir t;
  std::string root = t / "root";
  Fd dir;
  Tree() {
    writeFile(t / "outside/secret", "secret");
    writeFile(root + "/file", "in");
    writeFile(root + "/dir/sub/deep", "deep");
    writeFile(root + "/usr/bin/x", "x");
    const std::pair<const char*, std::string> links[] = {
        {"AppRun", "usr/bin/x"},
        {"dir/up", "../file"},
        {"chain", "dir/up"},
        {"linkdir", "dir"},
        {"dotdot", "../outside/secret"},
        {"dir/sub/out", "../../../outside/secret"},
        {"outdir", "../outside"},
        {"abs", root + "/file"},
        {"absout", "/etc/passwd"},
        {"absdir", root + "/dir"},
        {"loop1", "loop2"},
        {"loop2", "loop1"},
        {"self", "self"},
        {"dangling", "nothere"},
        {"dangout", "../outside/created"},
        {"here", "."},
    };
    for (const auto& [at, to] : links) fs::create_symlink(to, root + "/" + at);
    dir = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
};

TEST(Beneath, ReadsFollowLinksOnlyWhileTheyStayInside) {
  Tree tree;
  struct Case {
    const char* rel;
    int flags;
    std::string content;  // when err == 0
    int err;
  } cases[] = {
      {"file", O_RDONLY, "in", 0},
      {"dir/sub/deep", O_RDONLY, "deep", 0},
      {"AppRun", O_RDONLY, "x", 0},
      {"dir/up", O_RDONLY, "in", 0},
      {"chain", O_RDONLY, "in", 0},
      {"linkdir/sub/deep", O_RDONLY, "deep", 0},
      {"dir/../file", O_RDONLY, "in", 0},
      {"dir//sub/./deep", O_RDONLY, "deep", 0},
      {"here/here/file", O_RDONLY, "in", 0},
      {"../outside/secret", O_RDONLY, "", EXDEV},
      {"dir/../../outside/secret", O_RDONLY, "", EXDEV},
      {"dotdot", O_RDONLY, "", EXDEV},
      {"dir/sub/out", O_RDONLY, "", EXDEV},
      {"outdir/secret", O_RDONLY, "", EXDEV},
      {"abs", O_RDONLY, "", EXDEV},  // even an absolute link into the tree
      {"absout", O_RDONLY, "", EXDEV},
      {"absdir/sub/deep", O_RDONLY, "", EXDEV},
      {"/etc/passwd", O_RDONLY, "", EXDEV},
      {"loop1", O_RDONLY, "", ELOOP},
      {"self", O_RDONLY, "", ELOOP},
      {"dangling", O_RDONLY, "", ENOENT},
      {"missing", O_RDONLY, "", ENOENT},
      {"", O_RDONLY, "", ENOENT},
      {"file/x", O_RDONLY, "", ENOTDIR},
      {"AppRun", O_RDONLY | O_NOFOLLOW, "", ELOOP},
      {"file", O_RDONLY | O_DIRECTORY, "", ENOTDIR},
  };
  for (const auto& way : kWays) {
    for (const auto& c : cases) {
      auto fd = way.open(tree.dir.get(), c.rel, c.flags, 0);
      if (c.err) {
        ASSERT_FALSE(fd) << way.name << " " << c.rel << " opened";
        EXPECT_EQ(fd.error(), c.err) << way.name << " " << c.rel << ": " << std::strerror(fd.error());
      } else {
        ASSERT_TRUE(fd) << way.name << " " << c.rel << ": " << std::strerror(fd.error());
        EXPECT_EQ(readAll(fd->get()), c.content) << way.name << " " << c.rel;
        EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << way.name << " " << c.rel;
      }
    }
  }
}

TEST(Beneath, WritesNeverCreateOrTruncateOutside) {
  for (const auto& way : kWays) {
    Tree tree;
    struct Case {
      const char* rel;
      int err;
      std::string createdAt;  // relative to the temp dir, when err == 0
    } cases[] = {
        {"new", 0, "root/new"},
        {"dir/new", 0, "root/dir/new"},
        {"dangling", 0, "root/nothere"},  // a dangling link inside is created through
        {"AppRun", 0, "root/usr/bin/x"},
        {"dotdot", EXDEV, ""},
        {"dangout", EXDEV, ""},
        {"outdir/new", EXDEV, ""},
        {"absout", EXDEV, ""},
    };
    for (const auto& c : cases) {
      auto fd = way.open(tree.dir.get(), c.rel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (c.err) {
        ASSERT_FALSE(fd) << way.name << " " << c.rel;
        EXPECT_EQ(fd.error(), c.err) << way.name << " " << c.rel;
        continue;
      }
      ASSERT_TRUE(fd) << way.name << " " << c.rel << ": " << std::strerror(fd.error());
      ASSERT_EQ(::write(fd->get(), "w", 1), 1);
      EXPECT_EQ(readFile(tree.t / c.createdAt), "w") << way.name << " " << c.rel;
    }
    EXPECT_EQ(readFile(tree.t / "outside/secret"), "secret") << way.name;
    EXPECT_FALSE(exists(tree.t / "outside/created")) << way.name;
    EXPECT_FALSE(exists(tree.t / "outside/new")) << way.name;
    // O_EXCL never reuses an existing entry, a link least of all.
    auto excl = way.open(tree.dir.get(), "dangling", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    ASSERT_FALSE(excl) << way.name;
    EXPECT_EQ(excl.error(), EEXIST) << way.name;
  }
}

// Another process swaps a link, or a whole directory, between an inside and an
// outside target while we open through it: no open may ever reach outside.
TEST(Beneath, SwapsDuringTheOpenNeverLeadOutside) {
  for (const auto& way : kWays) {
    Tree tree;
    const auto& root = tree.root;
    writeFile(root + "/real/secret", "in");
    fs::create_symlink("../outside", root + "/fake");
    fs::create_symlink("file", root + "/flipIn");
    fs::create_symlink("../outside/secret", root + "/flipOut");
    fs::create_symlink("file", root + "/flip");
    fs::create_symlink("real", root + "/swap");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      bool out = false;
      while (!stop) {
        out = !out;
        // Each rename replaces the name in one step.
        fs::create_symlink(out ? "../outside/secret" : "file", root + "/flip.new");
        fs::rename(root + "/flip.new", root + "/flip");
        fs::create_symlink(out ? "fake" : "real", root + "/swap.new");
        fs::rename(root + "/swap.new", root + "/swap");
      }
    });
    int reached = 0, outside = 0;
    for (int i = 0; i < 3000; ++i) {
      for (const char* rel : {"flip", "swap/secret"}) {
        auto fd = way.open(tree.dir.get(), rel, O_RDONLY, 0);
        if (!fd) continue;
        ++reached;
        if (readAll(fd->get()) != "in") ++outside;
      }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(outside, 0) << way.name;
    EXPECT_GT(reached, 0) << way.name;
  }
}

TEST(Beneath, DirectoriesLandingBeneath) {
  Tree tree;
  struct Case {
    const char* rel;
    int err;
  } cases[] = {
      {"dir", 0},      {"linkdir", 0},     {"absdir", 0},  // absolute, but it lands inside
      {"dir/sub", 0},  {"outdir", EXDEV},  {"here", EXDEV},  // the tree itself is not beneath it
      {"..", EXDEV},   {"file", ENOTDIR},  {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    auto fd = beneath::openDirLanding(tree.dir.get(), c.rel);
    if (c.err) {
      ASSERT_FALSE(fd) << c.rel;
      EXPECT_EQ(fd.error(), c.err) << c.rel;
    } else {
      ASSERT_TRUE(fd) << c.rel << ": " << std::strerror(fd.error());
      // The landed directory is good as the start of a beneath open.
      EXPECT_TRUE(beneath::open(fd->get(), ".", O_RDONLY | O_DIRECTORY)) << c.rel;
    }
  }
}

}  // namespace
}  // namespace zel
