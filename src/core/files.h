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

// Removes a path and everything beneath it without following links. Absent is success.
// Returns "" or the first error as pathError text.
std::string removeAll(const std::string& path);

// Renames from to to in one step that refuses any existing target, an empty
// directory included. "" or "rename <from> <to>: <reason>".
std::string renameNoReplace(const std::string& from, const std::string& to);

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

// The system's temporary directory: TMPDIR, else /tmp.
std::string tempRoot();

}  // namespace zel
