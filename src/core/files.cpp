/*
 * Implements the shared file helpers. errnoText and pathError build the "op path: reason" messages
 * that writeAll, removeAll and TempDir report. renameNoReplace falls back to a check-then-rename
 * where the flag is unsupported, and removeAll deletes a tree without following links. Fd closes
 * its descriptor on destruction or reassignment. TempDir makes its directory with mkdtemp and
 * removes it through removeAll when destroyed or overwritten, unless release() cleared the path.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zel {

bool IsDirExist(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first letter is lowered, and not when the second is also upper case, so a message
  // that opens with an acronym keeps it intact.
  if (!s.empty() && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string pathError(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += errnoText(err);
  return s;
}

std::string writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    // A short write drops the bytes already written and the loop writes the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return "";
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL and ENOSYS, the signs of an unsupported flag, lead to the fallback; any other
  // error is returned as is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: check, then rename.
  struct stat st;
  // lstat does not follow links, so even a dangling link at to counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// Removes the entries of the directory open as dirfd, then nothing else.
int removeContents(int dirfd) {
  // Either way dirfd is consumed: closedir closes it after success, and it is closed here on
  // failure.
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    int e = errno;
    ::close(dirfd);
    return e;
  }
  // Holds only the first error; removal goes on past failures so as much as possible is deleted.
  int first = 0;
  while (auto* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    if (::unlinkat(::dirfd(d), ent->d_name, 0) == 0 || errno == ENOENT) continue;
    // Unlinking a directory fails with EISDIR or EPERM, so only those errors lead to descending
    // into the entry.
    if (errno != EISDIR && errno != EPERM) {
      if (!first) first = errno;
      continue;
    }
    // O_NOFOLLOW refuses an entry that has meanwhile become a link instead of entering it.
    int sub = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (!first) first = errno;
      continue;
    }
    if (int e = removeContents(sub); e && !first) first = e;
    if (::unlinkat(::dirfd(d), ent->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = errno;
  }
  ::closedir(d);
  return first;
}

}  // namespace

std::string removeAll(const std::string& path) {
  // Files and links are removed without opening anything, and an absent path counts as success.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return "";
  if (errno != EISDIR && errno != EPERM) return pathError("unlinkat", path, errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  if (int e = removeContents(fd)) return pathError("unlinkat", path, e);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return pathError("unlinkat", path, errno);
  return "";
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The self check keeps a self-assignment from closing the descriptor it would then keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[12];
  size_t got = 0;
  // Retries until all 12 bytes are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string s;
  // The table has 62 characters once its terminating NUL is excluded; a byte of 200 gives 200 % 62
  // = 14, which is 'o'.
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  return t && *t ? t : "/tmp";
}

TempDir TempDir::make(const std::string& parent, std::string_view prefix) {
  TempDir d;
  std::string tmpl = parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the name that was created.
  if (::mkdtemp(tmpl.data())) {
    d.path_ = tmpl;
  } else {
    d.error_ = pathError("mkdirtemp", tmpl, errno);
  }
  return d;
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), error_(std::move(o.error_)) {
  // Clearing the source's path keeps its destructor from removing the directory that is now owned
  // here.
  o.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    // Any directory already held is removed before this object takes over the other's.
    if (!path_.empty()) removeAll(path_);
    path_ = std::move(o.path_);
    error_ = std::move(o.error_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) removeAll(path_);
}

}  // namespace zel
