/*
 * Copies an extracted tree with POSIX calls. copyDir starts walk at the empty relative path. walk
 * lists each directory, sorts the names and handles each entry by type: links are recreated from
 * their target text, directories are made through mkdirAll before recursing, and regular files go
 * to copyFile. copyFile opens both ends, streams the bytes through copyContent and sets the final
 * mode afterwards. Each step returns "" or the first error text; the first failure stops the whole
 * walk, and files already copied stay in place.
 */
#include "apps/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "apps/catalogue.h"
#include "core/files.h"

namespace zel::apps {

namespace {

// Owns a descriptor and closes it on destruction; release hands it out so the caller can check the
// result of close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::string parentOf(const std::string& p) {
  auto k = p.find_last_of('/');
  // With no slash the parent is the current directory; "/x" gives "/", and "a/b" gives "a".
  if (k == std::string::npos) return ".";
  return k == 0 ? "/" : p.substr(0, k);
}

// Streams src to dst; copy_file_range lets the kernel move the bytes, with a
// plain read/write loop where it is not supported.
std::string copyContent(int in, int out, const std::string& src, const std::string& dst) {
  bool kernel = true;
  for (;;) {
    if (kernel) {
      // With null offsets, both files' own positions advance; each call moves up to 1 GiB, and a
      // zero return marks the end of input.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return "";
      if (errno == EINTR) continue;
      // These errors mean the kernel copy is unavailable for this pair; the read/write loop then
      // continues from the positions that earlier kernel calls left.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
        kernel = false;
        continue;
      }
      return pathError("write", dst, errno);
    }
    static constexpr size_t kChunk = 1 << 20;
    // A 1 MiB heap buffer is allocated once, when the fallback starts.
    std::unique_ptr<char[]> buf(new char[kChunk]);
    for (;;) {
      ssize_t n = ::read(in, buf.get(), kChunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return pathError("read", src, errno);
      }
      if (n == 0) return "";
      // Short writes resume at off until the whole chunk is out; EINTR retries at the same offset.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf.get() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return pathError("write", dst, errno);
        }
        off += w;
      }
    }
  }
}

std::string walk(const std::string& root, const std::string& dst, const std::string& rel) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return pathError("open", dir, errno);
    // errno is cleared so that a readdir error can be told apart from the normal end, since both
    // return null.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int err = errno;
    ::closedir(d);
    if (err) return pathError("readdirent", dir, err);
  }
  // Lexical order makes the copy order independent of readdir's order.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    const std::string from = root + "/" + r, to = dst + "/" + r;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return pathError("lstat", from, errno);
    if (S_ISLNK(st.st_mode)) {
      // A link's st_size is its target length, with 255 used when it reports 0; the extra byte
      // lets a result that fills the buffer signal possible truncation, which doubles the buffer.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t k;
      while ((k = ::readlink(from.c_str(), target.data(), target.size())) >= static_cast<ssize_t>(target.size()))
        target.resize(target.size() * 2);
      if (k < 0) return pathError("readlink", from, errno);
      target.resize(static_cast<size_t>(k));
      // The target text is copied verbatim and never resolved; an existing entry at to makes
      // symlink fail.
      if (::symlink(target.c_str(), to.c_str()) != 0) return "symlink " + target + " " + to + ": " + errnoText(errno);
    } else if (S_ISDIR(st.st_mode)) {
      // The directory gets its source permission bits, reduced by the umask through mkdir; an
      // already existing directory is accepted as it is.
      if (auto err = mkdirAll(to, st.st_mode & 0777); !err.empty()) return err;
      if (auto err = walk(root, dst, r); !err.empty()) return err;
    } else if (S_ISREG(st.st_mode)) {
      if (auto err = copyFile(from, to, st.st_mode); !err.empty()) return err;
    } else {
      // FIFOs, sockets and device files stop the copy.
      return "unsupported file type: " + from;
    }
  }
  return "";
}

}  // namespace

std::string copyFile(const std::string& src, const std::string& dst, unsigned mode) {
  // Missing parents are made with 0755 before the target is opened.
  if (auto err = mkdirAll(parentOf(dst), 0755); !err.empty()) return err;
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return pathError("open", src, errno);
  // O_TRUNC overwrites an existing file, but open does not change that file's mode, which the
  // chmod below then sets.
  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777)};
  if (out.fd < 0) return pathError("open", dst, errno);
  auto err = copyContent(in.fd, out.fd, src, dst);
  // A close error replaces err only when no earlier error was recorded.
  if (::close(out.release()) != 0 && err.empty()) err = pathError("close", dst, errno);
  if (!err.empty()) return err;
  // Undo the umask; set-id and sticky bits are never carried over.
  if (::chmod(dst.c_str(), mode & 0777) != 0) return pathError("chmod", dst, errno);
  return "";
}

// An empty rel makes walk start at root itself.
std::string copyDir(const std::string& root, const std::string& dst) { return walk(root, dst, ""); }

}  // namespace zel::apps
