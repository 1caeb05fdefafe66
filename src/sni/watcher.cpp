/*
 * Serves a status-notifier watcher on the bus. It claims the service name, exports the watcher,
 * properties and introspection interfaces at one path, and keeps a sorted set of registered item
 * names under a shared mutex. Items are registered as sender or sender@path, and each new
 * registration and each removal emits a signal while the lock is held. Two background threads read
 * bus signals: one drops every item of a connection that loses its owner, the other logs signals
 * at debug level. The destructor unexports, closes both subscriptions and joins the threads.
 */
#include "sni/watcher.h"

#include <glib.h>

#include <mutex>

#include "core/log.h"
#include "core/quote.h"

namespace zel::sni {

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Properties.Error.UnknownInterface";
constexpr const char* kUnknownProperty = "org.freedesktop.DBus.Properties.Error.UnknownProperty";
constexpr const char* kBusName = "org.freedesktop.DBus";

using Handler = bus::MethodResult (statusNotifierWatcher::*)(const bus::MethodCall&);

// One declarative line per method. The table holds the watcher weakly, so a call
// that races with its destruction is refused rather than served by a dead object.
bus::MethodHandler on(const std::weak_ptr<statusNotifierWatcher>& weak, Handler fn) {
  // The lock is taken anew on each call, so the watcher stays alive for the whole handler once it
  // has been reached.
  return [weak, fn](const bus::MethodCall& c) -> bus::MethodResult {
    auto w = weak.lock();
    if (!w) return std::unexpected(bus::MethodError::failed("the watcher has stopped"));
    return ((*w).*fn)(c);
  };
}

// Argument i as text; each use is on an argument the interface declares as s.
std::string arg(const bus::MethodCall& c, std::size_t i) { return *bus::asString(bus::child(c.args, i)); }

// owned keeps each element alive while raw only borrows its pointer; an empty list gives an empty
// as.
bus::Variant strings(const std::vector<std::string>& items) {
  std::vector<bus::Variant> owned;
  std::vector<GVariant*> raw;
  for (const auto& s : items) {
    owned.push_back(bus::string(s));
    raw.push_back(owned.back().get());
  }
  return bus::Variant::take(g_variant_new_array(G_VARIANT_TYPE_STRING, raw.data(), raw.size()));
}

}  // namespace

// Example: sender ":1.42" with "/StatusNotifierItem" gives ":1.42@/StatusNotifierItem", while
// "org.x.Item", not being an object path, gives just ":1.42".
std::string formSName(std::string_view sender, std::string_view serviceName) {
  const std::string path(serviceName);
  if (g_variant_is_object_path(path.c_str())) return std::string(sender) + "@" + path;
  return std::string(sender);
}

// weak_from_this needs the watcher to be owned by a shared_ptr already, which newSNIWatcher
// ensures before it exports anything.
bus::Interface statusNotifierWatcher::watcherInterface() {
  auto self = weak_from_this();
  return bus::Interface{
      kWatcherInterface,
      {
          {"RegisterStatusNotifierItem", "s", "", on(self, &statusNotifierWatcher::RegisterStatusNotifierItem),
           {"serviceName"}},
          {"IsStatusNotifierItemRegistered", "s", "b",
           on(self, &statusNotifierWatcher::IsStatusNotifierItemRegistered), {"serviceName"}, {"isRegistered"}},
          {"RegisterStatusNotifierHost", "", "", on(self, &statusNotifierWatcher::RegisterStatusNotifierHost)},
      },
      {
          {"StatusNotifierItemRegistered", {{"serviceName", "s"}}},
          {"StatusNotifierItemUnregistered", {{"serviceName", "s"}}},
          {"StatusNotifierHostRegistered", {}},
      },
      {
          {"ProtocolVersion", "u", bus::Access::Read},
          {"IsStatusNotifierHostRegistered", "b", bus::Access::Read},
          {"RegisteredStatusNotifierItems", "as", bus::Access::Read},
      },
  };
}

bus::Interface statusNotifierWatcher::propertiesInterface() {
  auto self = weak_from_this();
  return bus::Interface{
      kProperties,
      {
          {"Get", "ss", "v", on(self, &statusNotifierWatcher::Get), {"interface_name", "property_name"}, {"value"}},
          {"GetAll", "s", "a{sv}", on(self, &statusNotifierWatcher::GetAll), {"interface_name"}, {"properties"}},
      },
      {
          {"PropertiesChanged",
           {{"interface_name", "s", "out"},
            {"changed_properties", "a{sv}", "out"},
            {"invalidated_properties", "as", "out"}}},
      },
  };
}

// The node's introspection text, covering the two interfaces built here and the standard
// introspectable and peer ones.
std::string statusNotifierWatcher::introspection() {
  const bus::Interface introspectable = bus::introspectableInterface();
  const bus::Interface watcher = watcherInterface();
  const bus::Interface properties = propertiesInterface();
  const bus::Interface peer = bus::peerInterface();
  return bus::introspectNode({&introspectable, &watcher, &properties, &peer});
}

// A duplicate sname is answered with an empty reply and sends no signal.
bus::MethodResult statusNotifierWatcher::RegisterStatusNotifierItem(const bus::MethodCall& c) {
  const std::string sname = formSName(c.sender, arg(c, 0));
  std::unique_lock lock(mu);
  if (!registeredItems.insert(sname).second) {
    ZLOG(sni, info, "[注册] 已存在：{}", sname);
    return bus::Variant();
  }
  ZLOG(sni, info, "[注册成功] Item {}", sname);
  // Under the lock, so that the signals on the bus come in the order of the changes.
  emitSignal("StatusNotifierItemRegistered", {sname});
  return bus::Variant();
}

// The raw argument is looked up as given, so an item registered with a path is found only by its
// full sender@path form.
bus::MethodResult statusNotifierWatcher::IsStatusNotifierItemRegistered(const bus::MethodCall& c) {
  const std::string name = arg(c, 0);
  bool found;
  {
    std::shared_lock lock(mu);
    found = registeredItems.count(name) != 0;
  }
  ZLOG(sni, info, "[校验] Item {} → {}", name, found);
  return bus::tuple({bus::Variant::take(g_variant_new_boolean(found))});
}

// Host registration is accepted and ignored; the host property always reports true.
bus::MethodResult statusNotifierWatcher::RegisterStatusNotifierHost(const bus::MethodCall&) { return bus::Variant(); }

// An unknown name gives an empty Variant, which Get turns into UnknownProperty.
bus::Variant statusNotifierWatcher::property(const std::string& name) {
  if (name == "ProtocolVersion") return bus::Variant::take(g_variant_new_uint32(0));
  if (name == "IsStatusNotifierHostRegistered") {
    auto v = bus::Variant::take(g_variant_new_boolean(TRUE));
    ZLOG(sni, info, "[属性] IsStatusNotifierHostRegistered → {}（类型：{}）", bus::valueText(v), v.type());
    return v;
  }
  if (name == "RegisteredStatusNotifierItems") {
    std::vector<std::string> items;
    {
      std::shared_lock lock(mu);
      items.assign(registeredItems.begin(), registeredItems.end());
    }
    auto v = strings(items);
    if (log::sni()->should_log(spdlog::level::info))  // the list can be long; print it only when it is written
      ZLOG(sni, info, "[属性] RegisteredStatusNotifierItems → {}（类型：{}）", listText(items), v.type());
    return v;
  }
  return {};
}

bus::MethodResult statusNotifierWatcher::Get(const bus::MethodCall& c) {
  const std::string iface = arg(c, 0), name = arg(c, 1);
  ZLOG(sni, info, "[属性查询] 接口：{}，属性：{}", iface, name);
  // Only the watcher interface has properties here; the properties interface itself has none.
  if (iface != kWatcherInterface) return std::unexpected(bus::MethodError{kUnknownInterface, iface});
  auto v = property(name);
  if (!v) return std::unexpected(bus::MethodError{kUnknownProperty, name});
  // boxed wraps the value so the reply matches the declared v.
  return bus::tuple({bus::boxed(v)});
}

bus::MethodResult statusNotifierWatcher::GetAll(const bus::MethodCall& c) {
  const std::string iface = arg(c, 0);
  ZLOG(sni, info, "[属性查询] 读取所有属性：{}", iface);
  if (iface != kWatcherInterface) return std::unexpected(bus::MethodError{kUnknownInterface, iface});
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // All three names are known to property(), so none of the values added here is empty.
  for (const char* name : {"ProtocolVersion", "IsStatusNotifierHostRegistered", "RegisteredStatusNotifierItems"})
    g_variant_builder_add(&b, "{sv}", name, property(name).get());
  return bus::tuple({bus::Variant::take(g_variant_builder_end(&b))});
}

// With no arguments the body stays empty rather than an empty tuple. A failed emit is only logged.
void statusNotifierWatcher::emitSignal(const std::string& name, const std::vector<std::string>& args) {
  bus::Variant body;
  if (!args.empty()) {
    std::vector<bus::Variant> values;
    for (const auto& a : args) values.push_back(bus::string(a));
    body = bus::tuple(std::move(values));
  }
  if (auto r = bus.emit(kWatcherPath, kWatcherInterface, name, body); !r) {
    ZLOG(sni, error, "[信号错误] {}：{}", name, r.error().text());
    return;
  }
  ZLOG(sni, info, "[信号成功] {}：{}", name, listText(args));
}

// Example: ":1.42" removes ":1.42", ":1.42@/a" and ":1.42@/b", but not ":1.420@/a", because the
// prefix ends in "@".
void statusNotifierWatcher::removeOwner(const std::string& departed) {
  const std::string prefix = departed + "@";
  std::unique_lock lock(mu);
  std::vector<std::string> removed;
  if (registeredItems.erase(departed)) removed.push_back(departed);
  // The snames of one connection with a path sort together, right after its prefix.
  for (auto it = registeredItems.lower_bound(prefix);
       it != registeredItems.end() && it->compare(0, prefix.size(), prefix) == 0;) {
    removed.push_back(*it);
    it = registeredItems.erase(it);
  }
  // Signals go out after every erasure, still under the lock, so no registration can interleave
  // with them.
  for (const auto& sname : removed) {
    ZLOG(sni, info, "[清理] Item：{}\n", sname);
    emitSignal("StatusNotifierItemUnregistered", {sname});
  }
}

void statusNotifierWatcher::listenNameOwnerChanges() {
  // A failed match rule is only logged, and the subscription is made anyway.
  if (auto r = bus.addMatch("type='signal',interface='org.freedesktop.DBus',member='NameOwnerChanged'"); !r)
    ZLOG(sni, error, "NameOwnerChanged match rule not added: {}", r.error().text());
  // Unbounded: a lost departure would leave its items registered for good.
  ownerChanges = bus.subscribe();
  // The loop runs until next() yields nothing; the destructor closes the subscription before
  // joining.
  cleanupTask = std::thread([this] {
    while (auto s = ownerChanges.next()) {
      if (s->interface != kBusName || s->member != "NameOwnerChanged") continue;
      // Only the bus itself announces owners; anyone may send a signal of that name.
      if (s->sender != kBusName) continue;
      // NameOwnerChanged carries the name, its old owner and its new owner.
      if (bus::count(s->body) != 3) continue;
      auto departed = bus::asString(bus::child(s->body, 0));
      auto newOwner = bus::asString(bus::child(s->body, 2));
      // A non-empty new owner is a handover rather than a departure, and keeps the items.
      if (!departed || !newOwner || !newOwner->empty()) continue;
      removeOwner(*departed);
    }
  });
}

void statusNotifierWatcher::enableDebugLog() {
  busSignals = bus.subscribe();
  debugTask = std::thread([this] {
    while (auto s = busSignals.next()) {
      // The level is checked for each signal, so raising it at run time silences the logging
      // without stopping the thread.
      if (!log::sni()->should_log(spdlog::level::debug)) continue;
      ZLOG(sni, debug, "[DBus事件] 名称：{}.{}，路径：{}，参数：{}", s->interface, s->member, s->path,
           bus::valueText(s->body));
    }
  });
}

// Only the interfaces recorded in exported are removed, and clearing the list makes a second call
// do nothing.
void statusNotifierWatcher::withdraw() {
  for (const auto& iface : exported) bus.unexport(kWatcherPath, iface);
  exported.clear();
}

// Unexporting first stops new calls. Closing the subscriptions ends both loops, so the joins
// cannot wait forever.
statusNotifierWatcher::~statusNotifierWatcher() {
  withdraw();
  ownerChanges.close();
  busSignals.close();
  if (cleanupTask.joinable()) cleanupTask.join();
  if (debugTask.joinable()) debugTask.join();
}

std::expected<std::shared_ptr<statusNotifierWatcher>, std::string> newSNIWatcher(bus::Connection& bus) {
  std::shared_ptr<statusNotifierWatcher> w(new statusNotifierWatcher(bus));

  auto reply = bus.requestName(w->serviceName, 4);  // do not queue, no replacement either way
  if (!reply) return std::unexpected("服务名注册失败: " + reply.error().text());
  // Any reply but 1, the primary-owner answer, means the name is held elsewhere.
  if (*reply != 1) return std::unexpected(std::string("服务名被占用"));
  ZLOG(sni, info, "[核心] 服务名注册成功: {}", w->serviceName);

  // Each interface is recorded only after it has been exported, so on an early return the
  // destructor withdraws exactly what was exported.
  if (auto r = bus.exportInterface(kWatcherPath, w->watcherInterface()); !r)
    return std::unexpected("核心接口注册失败: " + r.error());
  w->exported.push_back(kWatcherInterface);
  if (auto r = bus.exportInterface(kWatcherPath, w->propertiesInterface()); !r)
    return std::unexpected("属性接口注册失败: " + r.error());
  w->exported.push_back(kProperties);
  if (auto r = bus.exportIntrospection(kWatcherPath, w->introspection()); !r)
    return std::unexpected("自省接口注册失败: " + r.error());
  w->exported.push_back(kIntrospectable);

  // Announced only after all three interfaces are in place, and before the cleanup thread starts.
  w->emitSignal("StatusNotifierHostRegistered", {});
  w->listenNameOwnerChanges();
  w->enableDebugLog();
  ZLOG(sni, info, "[初始化完成] 等待微信调用...");
  return w;
}

}  // namespace zel::sni
