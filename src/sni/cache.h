// The proxy cache of the /sni/ routes: one item proxy per sid, made on first use
// and kept for the life of the process.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "api/sni.h"

namespace zel::sni {

// A concurrent map from the sid exactly as a client sent it to its proxy. Entries
// are added and replaced, never removed: an item that left keeps its proxy.
class SNICache {
 public:
  std::shared_ptr<api::SNIProxy> find(const std::string& sid) const;
  // Stores proxy under sid, replacing what a concurrent request may have stored.
  void store(const std::string& sid, std::shared_ptr<api::SNIProxy> proxy);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<api::SNIProxy>> proxies_;
};

// The cached proxy for sid, else a new one from the engine, stored before it is
// given; nullptr (and a warning on "main") when none can be made, with nothing
// stored, so the next request tries again. Two requests that miss at once each
// make their own; the later store stays.
std::shared_ptr<api::SNIProxy> getSNICache(SNICache& cache, api::SNIEngine& engine, const std::string& sid);

}  // namespace zel::sni
