// A peer program (a python IBus client, a GTK application) run as a child with
// its stdin and stdout on pipes, so that a crash of the peer cannot take the test
// with it and the test reads why it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::testing {

class PipedChild {
 public:
  // Runs argv[0] with exactly the environment env ("NAME=value" entries); its
  // stderr goes to the same pipe as its stdout.
  PipedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~PipedChild();  // SIGKILL and reap
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Writes one line to its stdin; false when it no longer reads.
  bool send(std::string_view line);
  // Reads until everything read so far holds text, the child ends or the time
  // passes; returns everything read so far.
  std::string waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The rest of the first line that starts with prefix and was not returned
  // before, once it has arrived in full; nullopt when it does not come in time.
  std::optional<std::string> nextLine(std::string_view prefix,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything read so far.
  const std::string& output() const { return out_; }
  // True once the child has ended (and been reaped).
  bool exited();
  // Exit status, 128+signal when it was killed, -1 while it runs.
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string out_;
  size_t taken_ = 0;  // nextLine has consumed the output up to here
};

// The machine id as libibus reads it, so that a peer looks for the address file
// the agent writes when the agent is given this id.
std::string clientMachineId();

// Lower-case hex of the bytes: how the peers report texts, so that no encoding
// on the way can hide a difference.
std::string hex(std::string_view s);

}  // namespace zel::testing
