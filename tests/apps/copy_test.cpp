// copyFile and copyDir on real temporary trees.
#include "apps/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/harness.h"

namespace fs = std::filesystem;
using zel::apps::copyDir;
using zel::apps::copyFile;
using zel::testing::readFile;
using zel::testing::writeFile;

namespace {

// lstat reports the path itself, not a link's target. The mask keeps the permission bits plus
// setuid, setgid and sticky, and 0xffff, which no masked mode can equal, marks a path that could
// not be read.
unsigned modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

// Sets the process umask and restores the old one when it goes out of scope, so later tests see
// the original umask.
struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

}  // namespace

TEST(CopyFile, ExactModeWhateverTheUmask) {
  zel::testing::TempDir tmp;
  writeFile(tmp / "src", std::string(3 << 20, 'x') + "end", 0600);
  Umask um(077);
  // Under umask 077 the modes still come out exactly as requested, except that setuid and sticky
  // bits are dropped: 04755 gives 0755 and 01777 gives 0777.
  struct Case {
    unsigned mode, want;
  } cases[] = {{0755, 0755}, {0604, 0604}, {04755, 0755}, {01777, 0777}, {0, 0}};
  int i = 0;
  for (const auto& c : cases) {
    // Each copy goes to new, missing parent directories, which copyFile has to create.
    const auto dst = tmp / ("new/dir" + std::to_string(i++) + "/dst");
    ASSERT_EQ(copyFile(tmp / "src", dst, c.mode), "");
    EXPECT_EQ(modeOf(dst), c.want) << std::oct << c.mode;
    // The content is read back only when the owner may read the copy; mode 0 would make that read
    // fail.
    if (c.want & 0400) {
      EXPECT_EQ(readFile(dst).size(), (3u << 20) + 3);
    }
  }
  // An existing target is truncated and gets the new mode.
  writeFile(tmp / "existing", std::string(10 << 20, 'y'), 0600);
  // The 10 MiB target shrinks to the source's length.
  ASSERT_EQ(copyFile(tmp / "src", tmp / "existing", 0755), "");
  EXPECT_EQ(readFile(tmp / "existing"), readFile(tmp / "src"));
  EXPECT_EQ(modeOf(tmp / "existing"), 0755u);

  // Each error names the failing step and the path it failed on.
  EXPECT_EQ(copyFile(tmp / "absent", tmp / "x", 0644), "open " + (tmp / "absent") + ": no such file or directory");
  writeFile(tmp / "file", "");
  EXPECT_EQ(copyFile(tmp / "src", tmp / "file/sub/x", 0644), "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(CopyDir, KeepsLinksAndRefusesSpecialFiles) {
  zel::testing::TempDir tmp;
  const auto src = tmp / "src";
  fs::create_directories(src + "/a/b");
  writeFile(src + "/a/b/f", "f", 0640);
  // Both links are copied as their link text. The link to "/" is not followed.
  ASSERT_EQ(::symlink("a/b", (src + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("/", (src + "/root").c_str()), 0);
  fs::create_directories(tmp / "dst");
  ASSERT_EQ(copyDir(src, tmp / "dst"), "");
  EXPECT_EQ(readFile(tmp / "dst/a/b/f"), "f");
  EXPECT_EQ(modeOf(tmp / "dst/a/b/f"), 0640u);
  EXPECT_EQ(fs::read_symlink(tmp / "dst/rel"), "a/b");
  EXPECT_EQ(fs::read_symlink(tmp / "dst/root"), "/") << "a link to a directory is not descended into";

  ASSERT_EQ(::mkfifo((src + "/a/pipe").c_str(), 0644), 0);
  fs::create_directories(tmp / "dst2");
  // A FIFO stops the copy with a message that names it.
  EXPECT_EQ(copyDir(src, tmp / "dst2"), "unsupported file type: " + src + "/a/pipe");
}
