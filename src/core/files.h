// Small file-system helpers shared by the components.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// True when path exists after following symbolic links and is a directory.
bool IsDirExist(std::string_view path);

// The system's reason for an errno value in lower case, as "no such file or directory".
std::string errnoText(int err);

// "op path: reason", the form of a failed file operation.
std::string pathError(std::string_view op, std::string_view path, int err);

// Writes all of data to fd, again after EINTR and short writes; "" or the
// pathError text of the write naming path.
std::string writeAll(int fd, std::string_view data, const std::string& path);

// Renames from to to in one step that refuses any existing target, an empty
// directory included; 0 or the errno (EEXIST when to exists).
int renameNoReplace(const std::string& from, const std::string& to);

// Removes a path and everything beneath it without following links. Absent is success.
// Returns "" or the first error as pathError text.
std::string removeAll(const std::string& path);

// A uniquely named directory (mode 0700) that is removed with its content when the
// object goes out of scope, unless release() was called.
class TempDir {
 public:
  TempDir() = default;
  // Makes <parent>/<prefix>XXXXXX. On failure path() is empty and error() holds the reason.
  static TempDir make(const std::string& parent, std::string_view prefix);
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  explicit operator bool() const { return !path_.empty(); }
  void release() { path_.clear(); }

 private:
  std::string path_;
  std::string error_;
};

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// 12 random letters and digits, for names that must not be guessed.
std::string randomSuffix();

// The system's temporary directory: TMPDIR, else /tmp.
std::string tempRoot();

}  // namespace zel
