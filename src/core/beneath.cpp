#include "core/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace zel {

namespace beneath {

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// Set once openat2 has answered ENOSYS: every later call walks at once.
std::atomic<bool> noOpenat2{false};

std::expected<Fd, int> fail(int err) { return std::unexpected(err); }

void split(std::string_view path, std::deque<std::string>& into, bool front) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (front) {
    into.insert(into.begin(), parts.begin(), parts.end());
  } else {
    into.insert(into.end(), parts.begin(), parts.end());
  }
}

// The link's text, or nullopt-like empty with err set (EINVAL: not a link).
bool readLinkAt(int dir, const std::string& name, std::string& out, int& err) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) {
      err = errno;
      return false;
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::expected<Fd, int> openByWalk(int dir, std::string_view rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (rel.starts_with('/')) return fail(EXDEV);
  std::deque<std::string> todo;
  split(rel, todo, false);
  if (todo.empty()) return fail(ENOENT);  // as openat2 with an empty path

  // The directories walked into, innermost last; dir itself is not owned.
  std::vector<Fd> stack;
  auto cur = [&] { return stack.empty() ? dir : stack.back().get(); };
  int links = 0;
  bool trailing = true;  // the component being resolved ends the whole path

  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    trailing = todo.empty();
    if (c == ".") {
      if (trailing) break;
      continue;
    }
    if (c == "..") {
      if (stack.empty()) return fail(EXDEV);
      stack.pop_back();
      if (trailing) break;
      continue;
    }
    std::string target;
    int err = 0;
    const bool isLink = readLinkAt(cur(), c, target, err);
    if (!isLink && err != EINVAL && err != ENOENT) return fail(err);
    if (isLink && !(trailing && (flags & O_NOFOLLOW))) {
      if (++links > kMaxLinks) return fail(ELOOP);
      if (target.starts_with('/')) return fail(EXDEV);
      split(target, todo, true);
      if (todo.empty()) return fail(ENOENT);
      continue;
    }
    if (trailing) {
      // O_NOFOLLOW: a link that appears between the look and the open is refused
      // by the kernel rather than followed.
      int fd = ::openat(cur(), c.c_str(), flags | O_NOFOLLOW, mode);
      if (fd < 0) return fail(errno);
      return Fd(fd);
    }
    int fd = ::openat(cur(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno == ELOOP ? EAGAIN : errno);  // became a link meanwhile
    stack.emplace_back(fd);
  }
  // The path ended in "." or "..": the directory reached itself.
  int fd = ::openat(cur(), ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW), mode);
  if (fd < 0) return fail(errno);
  return Fd(fd);
}

std::expected<Fd, int> open(int dir, std::string_view rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  // openat2 refuses a mode it would not use. (O_TMPFILE holds the O_DIRECTORY bit.)
  if (!(flags & O_CREAT) && (flags & O_TMPFILE) != O_TMPFILE) mode = 0;
  for (int attempt = 0;; ++attempt) {
    if (!noOpenat2.load(std::memory_order_relaxed)) {
      open_how how{};
      how.flags = static_cast<unsigned>(flags);
      how.mode = mode;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      const std::string path(rel);
      long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      const int err = errno;
      if (err == ENOSYS) {
        noOpenat2 = true;
      } else if (err == EAGAIN && attempt < 8) {
        continue;  // a rename raced with ".."; the kernel asks us to try again
      } else if (err != EPERM) {
        // EPERM may be a sandbox that forbids the call; the walk finds out.
        return fail(err);
      }
    }
    auto r = openByWalk(dir, rel, flags, mode);
    if (!r && r.error() == EAGAIN && attempt < 8) continue;
    return r;
  }
}

bool liesBeneath(int fd, int dir) {
  struct stat top, st;
  if (::fstat(dir, &top) != 0) return false;
  Fd cur(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A tree deeper than this is no tree the agent made.
  for (int depth = 0; cur && depth < 4096; ++depth) {
    if (::fstat(cur.get(), &st) != 0) return false;
    if (sameFile(st, top)) return true;
    Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat ust;
    if (!up || ::fstat(up.get(), &ust) != 0 || sameFile(ust, st)) return false;  // the file system's root
    cur = std::move(up);
  }
  return false;
}

std::expected<Fd, int> openDirLanding(int dir, std::string_view rel) {
  const std::string path(rel);
  Fd fd(::openat(dir, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno);
  if (!liesBeneath(fd.get(), dir)) return fail(EXDEV);
  return fd;
}

}  // namespace beneath
}  // namespace zel
