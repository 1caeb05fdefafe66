#include "sni/cache.h"

#include <mutex>

#include "core/log.h"
#include "core/quote.h"

namespace zel::sni {

std::shared_ptr<api::SNIProxy> SNICache::find(const std::string& sid) const {
  std::shared_lock lock(mu_);
  auto it = proxies_.find(sid);
  return it == proxies_.end() ? nullptr : it->second;
}

void SNICache::store(const std::string& sid, std::shared_ptr<api::SNIProxy> proxy) {
  std::unique_lock lock(mu_);
  proxies_[sid] = std::move(proxy);
}

std::size_t SNICache::size() const {
  std::shared_lock lock(mu_);
  return proxies_.size();
}

std::shared_ptr<api::SNIProxy> getSNICache(SNICache& cache, api::SNIEngine& engine, const std::string& sid) {
  if (auto proxy = cache.find(sid)) return proxy;
  // Made without holding the lock: it takes bus round trips to the item.
  auto made = engine.GetProxy(sid);
  if (!made) {
    ZLOG(main, warn, "Got SNI failed: sname={} err={}", quote(sid), made.error());
    return nullptr;
  }
  cache.store(sid, *made);
  return *made;
}

}  // namespace zel::sni
