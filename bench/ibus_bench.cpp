// Input-method bridge benchmark against a running agent:
//  1. commit latency: from sending /im/commit over HTTP (keep-alive) until the
//     CommitText signal arrives at a separate bus client, p50/p99 over N commits;
//  2. CreateInputContext calls per second, from 1 and from 4 client connections.
//
//   ibus_bench <agent base URL> <bus address> [commits]
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/connection.h"
#include "bus_connect.h"

using namespace zel;
using Clock = std::chrono::steady_clock;

namespace {

using bench::connect;

// Calls CreateInputContext with the client name "bench", expects the reply signature "(o)" and
// returns the object path in its first field; any failure ends the program, so both measurements
// can use the result unchecked.
std::string createIC(bus::Connection& c) {
  auto r = c.call("org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.IBus", "CreateInputContext",
                  bus::tuple({bus::string("bench")}), "(o)");
  if (!r) {
    std::fprintf(stderr, "CreateInputContext: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  return *bus::asString(bus::child(*r, 0));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

// curl write callback that claims every byte it is handed; returning less would make curl fail the
// transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void commitLatency(const std::string& url, const std::string& address, int commits) {
  auto app = connect(address);
  const std::string path = createIC(*app);
  // The context is focused and its CommitText match is added before the first commit, so no signal
  // can arrive before the reader listens for it.
  if (!app->call("org.freedesktop.IBus", path, "org.freedesktop.IBus.InputContext", "FocusIn", bus::Variant(), "()")) {
    std::fprintf(stderr, "FocusIn failed\n");
    std::exit(1);
  }
  if (auto m = app->addMatch("type='signal',interface='org.freedesktop.IBus.InputContext',member='CommitText',path='" +
                             path + "'");
      !m) {
    std::fprintf(stderr, "AddMatch: %s\n", m.error().text().c_str());
    std::exit(1);
  }
  auto signals = app->subscribe();

  // Arrival times are taken by a reader of their own, as the signals come in.
  std::mutex mu;
  std::vector<Clock::time_point> arrived;
  // Arrivals are appended in order, so arrived[i] is taken as the signal for commit i; this
  // pairing assumes exactly one CommitText per commit, arriving in order.
  std::thread reader([&] {
    while (auto s = signals.next()) {
      if (s->member != "CommitText") continue;
      auto now = Clock::now();
      std::lock_guard lock(mu);
      arrived.push_back(now);
    }
  });

  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  const int warmup = 50;
  std::vector<double> micros;
  // The first 50 commits are sent and awaited like the rest but their times are not recorded.
  for (int i = 0; i < warmup + commits; ++i) {
    const std::string target = url + "/im/commit?text=bench+" + std::to_string(i) + "+%E4%BD%A0";
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    const auto t0 = Clock::now();
    if (curl_easy_perform(curl) != CURLE_OK) {
      std::fprintf(stderr, "commit %d failed\n", i);
      std::exit(1);
    }
    Clock::time_point t1;
    // Spins, yielding, until the reader has recorded at least i + 1 arrivals.
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (arrived.size() > static_cast<std::size_t>(i)) {
          t1 = arrived[i];
          break;
        }
      }
      std::this_thread::yield();
    }
    if (i >= warmup) micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  curl_easy_cleanup(curl);
  // The subscription is closed before joining, since the reader is blocked in next() until it
  // ends.
  signals.close();
  reader.join();
  std::printf("commit -> CommitText at a bus client, %d commits: p50 %.0f us, p99 %.0f us, max %.0f us\n", commits,
              percentile(micros, 0.50), percentile(micros, 0.99), percentile(micros, 1.0));
}

void createRate(const std::string& address, int clients, std::chrono::seconds duration) {
  std::atomic<long> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    // Each thread opens its own connection, so 4 clients means 4 separate bus connections.
    threads.emplace_back([&] {
      auto c = connect(address);
      while (!stop) {
        createIC(*c);
        ++calls;
      }
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  // Elapsed time is measured after the join, so calls still in flight when stop was set are in
  // both the count and the time.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("CreateInputContext, %d client connection(s): %.0f calls/s (%ld calls)\n", clients, calls / secs,
              calls.load());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ibus_bench <agent base URL> <bus address> [commits]\n");
    return 2;
  }
  const std::string url = argv[1], address = argv[2];
  // A non-numeric count reads as 0 through atoi; the default is 1000.
  const int commits = argc > 3 ? std::atoi(argv[3]) : 1000;
  // The global curl setup must precede every curl_easy_init, and the cleanup must follow all curl
  // use.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  commitLatency(url, address, commits);
  createRate(address, 1, std::chrono::seconds(3));
  createRate(address, 4, std::chrono::seconds(3));
  curl_global_cleanup();
  return 0;
}
