/*
 * Tests EnableLogDetail, which takes a regular-expression selector and lowers to debug the four
 * named loggers whose names it matches. The first test resets every logger to error before each
 * case and reads all four levels back as one string. The second runs the selectors that end the
 * process in a forked child and checks the child's exit status and what it wrote to stdout. One
 * selector lists the modules and one cannot be parsed as an expression.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"

namespace zel {
namespace {

void resetLevels() {
  // Every case starts from error, so a logger that a selector does not match stays at error and
  // shows up in the expected string.
  for (auto* lg : {log::main(), log::ibus(), log::sni(), log::xdnd()}) lg->set_level(spdlog::level::err);
}

std::string levels() {
  std::string s;
  for (auto* lg : {log::main(), log::ibus(), log::sni(), log::xdnd()}) {
    auto sv = spdlog::level::to_string_view(lg->level());
    // Each logger adds an entry such as "main=error " with a trailing space, which is why every
    // expected string ends in a space.
    s += lg->name() + "=" + std::string(sv.data(), sv.size()) + " ";
  }
  return s;
}

TEST(EnableLogDetail, SelectorsSetLevels) {
  log::init();
  struct Case {
    std::string selector, want;
  } cases[] = {
      {"xdnd", "main=error ibus=error sni=error xdnd=debug "},
      {"xd", "main=error ibus=error sni=error xdnd=debug "},  // unanchored
      {"", "main=debug ibus=debug sni=debug xdnd=debug "},    // empty matches every name
      {"^(main|sni)$", "main=debug ibus=error sni=debug xdnd=error "},
      {"warn", "main=warning ibus=warning sni=warning xdnd=warning "},
      {"nothing-matches", "main=error ibus=error sni=error xdnd=error "},
      {"m.in", "main=debug ibus=error sni=error xdnd=error "},  // an expression, not text
      {"sn|xd", "main=error ibus=error sni=debug xdnd=debug "},
  };
  for (auto& c : cases) {
    resetLevels();
    EnableLogDetail(c.selector);
    EXPECT_EQ(levels(), c.want) << "selector " << c.selector;
  }
}

// Runs the selector in a child process; returns its exit status and stdout.
std::pair<int, std::string> runSelector(const std::string& selector) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    // The child's stdout now feeds the pipe, so anything EnableLogDetail prints reaches the
    // parent's out.
    EnableLogDetail(selector);
    ::_exit(42);  // the selector did not end the process
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal yields -1 here, which no exit status can equal.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(EnableLogDetail, SelectorsThatEndTheProcess) {
  log::init();
  auto [listCode, listOut] = runSelector("?");
  EXPECT_EQ(listCode, 0);
  // The modules are listed sorted by name, not in the order the loggers are created.
  EXPECT_EQ(listOut, "All Modules: [ibus main sni xdnd]\n");

  auto [badCode, badOut] = runSelector("(");
  EXPECT_EQ(badCode, 255);
  EXPECT_EQ(badOut, "missing ): (\n");

  // A selector that only sets levels returns normally, so the child reaches the fallback exit.
  EXPECT_EQ(runSelector("xdnd").first, 42);
}

}  // namespace
}  // namespace zel
