#include "sni/host.h"

#include <fmt/format.h>

#include "core/log.h"
#include "sni/follow.h"
#include "sni/item.h"

namespace zel::sni {

namespace {

const std::string kRegistered = std::string(kWatcherInterface) + ".StatusNotifierItemRegistered";
const std::string kUnregistered = std::string(kWatcherInterface) + ".StatusNotifierItemUnregistered";

// Arrivals and departures from one subscription of the host's connection.
class hostEventFeed : public api::Feed<api::SNIEvent> {
 public:
  hostEventFeed(bus::Subscription sub, std::string owner) : sub_(std::move(sub)), owner_(std::move(owner)) {}
  void setWaker(std::function<void()> waker) override { sub_.setNotify(std::move(waker)); }
  std::vector<api::SNIEvent> drain() override {
    std::vector<api::SNIEvent> out;
    while (auto s = sub_.tryNext()) {
      if (auto e = event(*s)) {
        out.push_back(std::move(*e));
      } else {
        ZLOG(sni, warn, "UNKNOWN EVENTS{{{} {} {}.{} {}}}", s->sender, s->path, s->interface, s->member,
             bus::valueText(s->body));
      }
    }
    return out;
  }
  bool ended() override { return sub_.closed(); }

 private:
  std::optional<api::SNIEvent> event(const bus::Signal& s) const {
    if (s.sender != owner_) return std::nullopt;
    const std::string name = s.interface + "." + s.member;
    const bool created = name == kRegistered;
    if (!created && name != kUnregistered) return std::nullopt;
    const bus::Variant first = bus::child(s.body, 0);
    if (!first.is("s")) return std::nullopt;
    return api::SNIEvent{*bus::asString(first), created, !created};
  }

  bus::Subscription sub_;
  const std::string owner_;
};

}  // namespace

SNIHost::~SNIHost() = default;

std::string SNIHost::watcherOwner() {
  if (watcher) return conn.uniqueName();
  auto owner = conn.getNameOwner(kWatcherName);
  return owner ? *owner : std::string();
}

std::vector<std::string> SNIHost::ListNames() {
  auto value = wobj.getProperty(kWatcherInterface, "RegisteredStatusNotifierItems");
  if (!value) {
    ZLOG(sni, warn, "RegisteredStatusNotifierItems not read: {}", value.error().text());
    return {};
  }
  if (!value->is("as")) {
    ZLOG(sni, warn, "RegisteredStatusNotifierItems is of type {}, not as", value->type());
    return {};
  }
  return *bus::asStrings(*value);
}

std::expected<std::shared_ptr<api::SNIProxy>, std::string> SNIHost::GetProxy(const std::string& name) {
  auto proxy = CreateRemoteSNI(conn, name);
  if (!proxy) return std::unexpected(proxy.error());
  return *proxy;
}

std::unique_ptr<api::Feed<api::SNIEvent>> SNIHost::Subscribe() {
  return std::make_unique<hostEventFeed>(conn.subscribe(), watcherOwner());
}

void SNIHost::Events(api::Cancel ctx, const std::function<void(const api::SNIEvent&)>& cb) {
  auto feed = Subscribe();
  follow(*feed, ctx, [&](const api::SNIEvent& e) { cb(e); });
}

std::expected<std::unique_ptr<SNIHost>, std::string> NewSNIHost(bus::Connection& conn, bool launch_builtin_watcher) {
  std::unique_ptr<SNIHost> host(new SNIHost(conn));
  if (launch_builtin_watcher) {
    auto w = newSNIWatcher(conn);
    if (!w) {
      ZLOG(sni, error, "StatusNotifierWatcher set-up failed: {}", w.error());
      return std::unexpected(w.error());
    }
    host->watcher = std::move(*w);
  }
  // Brings the watcher's signals to this connection, also when the watcher is this
  // connection itself. A failure only means that no events will be heard.
  (void)conn.addMatch(fmt::format("type='signal',sender='{}',interface='{}'", kWatcherName, kWatcherInterface));
  return host;
}

}  // namespace zel::sni
