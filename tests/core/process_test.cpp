/*
 * Exercises zel::proc against real programs. run() waits for a child and captures stdout and
 * stderr either apart or merged, start() returns a handle to a running child, lookPath resolves a
 * program name, and setChildOpenFileLimit sets the soft descriptor limit that children get. A
 * failure to start arrives as the expected's error, while a child that did start reports its exit
 * status or signal through ok() and errorText(). The cases cover argument passing with no shell in
 * between, working directory and environment overrides, children that end at once, a program file
 * held open for writing, and a handle dropped without wait.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/process.h"
#include "support/harness.h"

namespace zel::proc {
namespace {

TEST(Process, CapturesOutputSeparatelyOrTogether) {
  // Lines go to both streams in turn, and Separate must give each stream its own buffer.
  auto sep = run({"sh", "-c", "echo out; echo err >&2; echo out2"}, {.output = Output::Separate});
  ASSERT_TRUE(sep) << sep.error();
  EXPECT_TRUE(sep->ok());
  EXPECT_EQ(sep->out, "out\nout2\n");
  EXPECT_EQ(sep->err, "err\n");
  EXPECT_GT(sep->pid, 0);

  // Combined sends stderr into out, so the three lines keep the order the shell wrote them in.
  auto both = run({"sh", "-c", "echo a; echo b >&2; echo c"}, {.output = Output::Combined});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->out, "a\nb\nc\n");
}

TEST(Process, ArgumentsArriveExactlyAsGiven) {
  // printf repeats its format for each remaining argument, so each argument comes back in brackets
  // and the empty last one gives "[]".
  std::vector<std::string> args = {"printf", "[%s]", "a b", "'q'", "\"d\"", "$HOME", "x\ny", "*", ""};
  auto r = run(args, {.output = Output::Separate});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "[a b]['q'][\"d\"][$HOME][x\ny][*][]");
}

TEST(Process, ExitErrorsReadLikeTheLogsExpect) {
  auto code = run({"sh", "-c", "exit 3"});
  ASSERT_TRUE(code);
  EXPECT_FALSE(code->ok());
  EXPECT_EQ(code->errorText(), "exit status 3");

  // The shell sends itself SIGKILL, so there is no exit status and errorText names the signal.
  auto killed = run({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->errorText(), "signal: killed");

  auto ok = run({"true"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->errorText(), "");
}

TEST(Process, EnvironmentAndDirectory) {
  zel::testing::TempDir t;
  ::setenv("ZEL_TEST_INHERITED", "old", 1);
  // The override must win over the value the child would otherwise inherit, and pwd shows that cwd
  // was applied.
  auto r = run({"sh", "-c", "pwd; echo \"$ZEL_TEST_INHERITED\""},
               {.cwd = t.path(), .setEnv = {{"ZEL_TEST_INHERITED", "new"}}, .output = Output::Separate});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, t.path() + "\nnew\n");
}

TEST(Process, MissingProgramsFailToStart) {
  auto byName = lookPath("zel-no-such-program");
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error(), "exec: \"zel-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(run({"zel-no-such-program"}));

  zel::testing::TempDir t;
  // The file exists with a script header but has no execute bit, so exec fails with EACCES rather
  // than not-found.
  zel::testing::writeFile(t / "plain", "#!/bin/sh\n", 0644);
  auto notExec = start({t / "plain"});
  ASSERT_FALSE(notExec);
  EXPECT_NE(notExec.error().find("permission denied"), std::string::npos) << notExec.error();
}

TEST(Process, PidIsKnownEvenForChildrenThatEndAtOnce) {
  // A child that is gone before start() returns must still report its pid.
  for (int i = 0; i < 200; ++i) {
    // The 200 repetitions give a child that ends at once many chances to finish before start()
    // returns.
    auto c = start({"true"});
    ASSERT_TRUE(c);
    const int pid = c->pid();
    ASSERT_GT(pid, 0) << "run " << i;
    // wait() reports the same pid that the handle gave right after start.
    EXPECT_EQ(c->wait().pid, pid);
  }
}

TEST(Process, AProgramBusyForWritingStartsOnceItIsFree) {
  // Another process still holds the freshly written program open for writing,
  // as a child forked elsewhere in the agent does until its own exec: the exec
  // meets "Text file busy" until that process lets go.
  zel::testing::TempDir t;
  const auto prog = t / "fresh";
  zel::testing::writeFile(prog, "#!/bin/sh\necho started\n", 0755);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The holder signals only after the open, so the run below begins while the file is already
    // busy, and the holder keeps it busy for about 300 ms.
    int fd = ::open(prog.c_str(), O_WRONLY);
    (void)!::write(ready[1], "x", 1);
    ::usleep(300 * 1000);
    ::close(fd);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // This succeeds only if run keeps retrying the exec until the holder closes its descriptor.
  auto r = run({prog}, {.output = Output::Separate});
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "started\n");

  // Busy for good: the attempts end, and the reason is told.
  int fd = ::open(prog.c_str(), O_WRONLY | O_CLOEXEC);
  // This process holds the write descriptor for the whole call, so every attempt fails and run
  // must give up, passing on the exec error text.
  auto busy = run({prog});
  ::close(fd);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find("Text file busy"), std::string::npos) << busy.error();
}

TEST(Process, ChildrenGetTheOpenFileLimitTheAgentStartedWith) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // With a soft limit of 64 or less, the child's limit could not be told apart from the agent's
  // own.
  if (mine.rlim_cur <= 64) GTEST_SKIP() << "soft limit too low to tell";
  auto limitOfChild = [] {
    auto x = proc::run({"sh", "-c", "ulimit -Sn"}, {.output = proc::Output::Separate});
    return x ? x->out : x.error();
  };
  // The limit is shared state in proc, so the next call resets it for any later test.
  proc::setChildOpenFileLimit(64);
  EXPECT_EQ(limitOfChild(), "64\n");
  proc::setChildOpenFileLimit(0);  // unset: the agent's own
  EXPECT_EQ(limitOfChild(), std::to_string(mine.rlim_cur) + "\n");
}

TEST(Process, DroppedChildIsReaped) {
  int pid = 0;
  {
    auto c = start({"sh", "-c", "exit 0"});
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  // The guard waited: the pid is no longer our child.
  EXPECT_EQ(::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0, false);
}

}  // namespace
}  // namespace zel::proc
