// Child processes: argument lists only, never a shell.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zel::proc {

enum class Output {
  Inherit,   // the child writes to the agent's own stdout and stderr
  Separate,  // stdout and stderr captured in buffers of their own
  Combined,  // stdout and stderr captured together, in order
};

struct Options {
  std::string cwd;                                           // "" = the agent's own
  std::vector<std::pair<std::string, std::string>> setEnv;   // replaces inherited entries
  Output output = Output::Inherit;
};

struct Exit {
  int pid = 0;
  bool exited = false;  // ended by exit(); else by a signal
  int code = 0;         // exit status when exited
  int signal = 0;       // signal number when not exited
  std::string out;      // captured stdout (or both, with Output::Combined)
  std::string err;      // captured stderr

  bool ok() const { return exited && code == 0; }
  // "exit status N" or "signal: killed"; "" when ok().
  std::string errorText() const;
};

// Children start with this soft limit of open files instead of the agent's own:
// the agent raises its own at start, and the programs it runs get what they
// would have had without it (some still use select()). 0 leaves it as it is.
void setChildOpenFileLimit(unsigned long soft);

// Searches PATH for an executable file; the error reads
// exec: "name": executable file not found in $PATH
std::expected<std::string, std::string> lookPath(const std::string& name);

// A started child that has not been waited for yet. The destructor waits for it
// (so no zombie is left) unless wait() already ran.
class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();
  int pid() const;
  Exit wait();  // collects captured output when the child was started with capture
  struct Impl;

 private:
  friend std::expected<Child, std::string> start(const std::vector<std::string>&, const Options&);
  std::unique_ptr<Impl> impl_;
};

// Starts argv[0] (a path, or a name looked up in PATH) with argv[1..].
std::expected<Child, std::string> start(const std::vector<std::string>& argv, const Options& opts = {});

// start() and wait().
std::expected<Exit, std::string> run(const std::vector<std::string>& argv, const Options& opts = {});

}  // namespace zel::proc
