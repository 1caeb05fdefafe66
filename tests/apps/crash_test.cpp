// The agent killed with SIGKILL at random moments of an install and a delete:
// nobody ever sees half an app, and the next start removes what the killed
// one left of its work.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "app_env.h"

namespace fs = std::filesystem;
using namespace zel::apps::testing;

namespace {

// Entries beneath dir, links not followed; -1 when dir is no directory.
long countTree(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return -1;
  long n = 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ++n;
  return ec ? -2 : n;
}

// Names in /app/list; nullopt when the agent does not answer.
std::optional<std::set<std::string>> listed(const AppEnv& env) {
  auto r = get(env.url("/app/list"));
  if (r.status != 200) return std::nullopt;
  const auto list = nlohmann::json::parse(r.body);
  std::set<std::string> names;
  for (const auto& a : list["apps"]) names.insert(a["name"].get<std::string>());
  return names;
}

// An app of a few hundred files for the delete to work through.
void makeVictim(const AppEnv& env) {
  env.tree.addApp("victim");
  for (int i = 0; i < 300; ++i)
    writeFile(env.apps("victim/d" + std::to_string(i % 5) + "/f" + std::to_string(i)), std::to_string(i));
}

struct Run {
  std::future<HttpReply> del, ins;
};

Run startWork(const AppEnv& env, const std::string& img) {
  return {std::async(std::launch::async, [&] { return http("DELETE", env.url("/app/delete?name=victim")); }),
          std::async(std::launch::async, [&, img] {
            return uploadFile(env.url("/app/install?name=fresh"), "file", img, "fresh.AppImage");
          })};
}

}  // namespace

TEST(AppCrash, KilledMidInstallOrDeleteLeavesNoHalfApp) {
  AppEnv env;
  TempDir uploads;
  const auto img = appImage(uploads, "many");
  env.tree.addApp("keep");
  makeVictim(env);
  const long victimSize = countTree(env.apps("victim"));

  // One undisturbed run: how long the two take here, and what a whole "fresh" is.
  const auto t0 = std::chrono::steady_clock::now();
  auto calm = startWork(env, img);
  ASSERT_EQ(calm.del.get().status, 200);
  auto installed = calm.ins.get();
  ASSERT_EQ(installed.status, 200) << installed.body;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const long freshSize = countTree(env.apps("fresh"));
  ASSERT_GT(freshSize, 300);
  fs::remove_all(env.apps("fresh"));
  makeVictim(env);

  const std::set<std::string> whole = {"keep", "victim", "fresh"};
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> at(0, took.count() + 20);
  for (int trial = 0; trial < 6; ++trial) {
    const long killAt = at(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", trial " + std::to_string(trial) + ", kill after " +
                 std::to_string(killAt) + " ms of " + std::to_string(took.count()));
    // Whatever the moment, a listing shows whole apps only.
    std::atomic<bool> stop{false};
    std::set<std::string> seen;
    std::thread lister([&] {
      while (!stop)
        if (auto names = listed(env)) seen.insert(names->begin(), names->end());
    });
    auto run = startWork(env, img);
    std::this_thread::sleep_for(std::chrono::milliseconds(killAt));
    ::kill(env.agent->pid(), SIGKILL);
    run.del.get();
    run.ins.get();
    stop = true;
    lister.join();

    env.restart();
    // Served only once start-up has cleaned up.
    auto names = listed(env);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->count("keep"));
    for (const auto& n : *names) EXPECT_TRUE(whole.count(n)) << "listed after the restart: " << n;
    for (const auto& n : seen) EXPECT_TRUE(whole.count(n)) << "listed while working: " << n;
    // Each app is there whole or not at all.
    EXPECT_EQ(countTree(env.apps("victim")), names->count("victim") ? victimSize : -1);
    EXPECT_EQ(countTree(env.apps("fresh")), names->count("fresh") ? freshSize : -1);
    // Nothing of the killed agent's work is left.
    for (const auto& n : entries(env.apps())) EXPECT_TRUE(whole.count(n)) << "left in the apps root: " << n;
    EXPECT_EQ(entries(env.tree.tmp()), std::set<std::string>{}) << "upload temp dir left";
    if (::testing::Test::HasFailure()) {
      const auto log = env.agent->log();
      ADD_FAILURE() << "agent log after the restart:\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
      return;
    }

    fs::remove_all(env.apps("fresh"));
    if (!fs::exists(env.apps("victim"))) makeVictim(env);
  }
}

TEST(AppCrash, StartUpRemovesLeftoversOnceItHoldsTheAddress) {
  AppEnv env;
  env.tree.addApp("keep");
  env.tree.addApp(".hidden");  // a valid app name that starts with a dot
  const std::string work[] = {env.apps(".zel~install-a-x1"), env.apps(".zel~delete-b-x2")};
  const auto upload = env.tree.tmp() + "/zel-appinstall-x3";
  auto plant = [&] {
    for (const auto& w : work) writeFile(w + "/AppRun", "#!/bin/sh\n", 0755);
    writeFile(upload + "/appimage.AppImage", "x");
    writeFile(env.tree.tmp() + "/zel-appinstall-not-a-dir", "someone else's");
    writeFile(env.tree.tmp() + "/other", "x");
  };

  // An agent that cannot bind the address may not be the only one: it touches nothing.
  plant();
  HeldPort held;
  env.agent.reset();
  Agent refused(Agent::Options{.tree = &env.tree,
                               .busAddress = env.bus.address(),
                               .env = {{"ZEL_HTTP_ADDR", held.addr()}, {"SPDLOG_LEVEL", "debug"}},
                               .pathPrefix = "",
                               .waitReady = false});
  EXPECT_EQ(refused.waitExit(std::chrono::seconds(30)), 0);
  for (const auto& w : work) EXPECT_TRUE(exists(w));
  EXPECT_TRUE(exists(upload));

  env.restart();
  ASSERT_EQ(get(env.url("/app/list")).status, 200);
  EXPECT_EQ(entries(env.apps()), (std::set<std::string>{".hidden", "keep"}));
  EXPECT_EQ(entries(env.tree.tmp()), (std::set<std::string>{"other", "zel-appinstall-not-a-dir"}));
  for (const auto& p : {work[0], work[1], upload})
    EXPECT_EQ(logLevelOf(*env.agent, "start-up removed leftover \"" + p + "\""), "warning") << p;
}
