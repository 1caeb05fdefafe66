#include "sni/item.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "sni/follow.h"
#include "sni/icon.h"
#include "sni/props.h"

namespace zel::sni {

namespace {

// The item's signals as the member names the change stream sends.
class itemSignalFeed : public api::Feed<std::string> {
 public:
  explicit itemSignalFeed(bus::Subscription sub) : sub_(std::move(sub)) {}
  void setWaker(std::function<void()> waker) override { sub_.setNotify(std::move(waker)); }
  std::vector<std::string> drain() override {
    static const std::string prefix = std::string(kItemInterface) + ".";
    std::vector<std::string> out;
    while (auto s = sub_.tryNext()) {
      std::string name = s->interface + "." + s->member;
      if (name.starts_with(prefix)) name.erase(0, prefix.size());
      out.push_back(std::move(name));
    }
    return out;
  }
  bool ended() override { return sub_.closed(); }

 private:
  bus::Subscription sub_;
};

}  // namespace

SName parseSName(std::string_view sname) {
  const auto at = sname.find('@');
  if (at == std::string_view::npos) return {std::string(sname), kDefaultItemPath};
  std::string_view path = sname.substr(at + 1);
  path = path.substr(0, path.find('@'));
  return {std::string(sname.substr(0, at)), std::string(path)};
}

RemoteSNI::RemoteSNI(bus::Connection& dconn, std::string serviceName, std::string itemPath, std::string menuService,
                     std::string menuPath, std::string title, remoteDBusMenu menu)
    : dconn(dconn),
      serviceName(std::move(serviceName)),
      itemPath(std::move(itemPath)),
      menuService(std::move(menuService)),
      menuPath(std::move(menuPath)),
      title(std::move(title)),
      menu(std::move(menu)) {}

std::expected<std::shared_ptr<RemoteSNI>, std::string> CreateRemoteSNI(bus::Connection& conn,
                                                                       const std::string& sname) {
  const SName parts = parseSName(sname);
  ZLOG(sni, info, "开始获取SNI数据，服务名：{}", parts.service);

  auto all = bus::RemoteObject{&conn, parts.service, parts.path}.getAllProperties(kItemInterface);
  if (!all) {
    ZLOG(sni, info, "获取SNI属性失败：{}", all.error().text());
    return std::unexpected(all.error().text());
  }
  const PropMap props = propMap(*all);
  ZLOG(sni, info, "成功获取SNI属性，共{}个", bus::count(*all));

  const std::string title = getStringDBusProp(props, "Title", "");
  const std::string menuValue = getStringDBusProp(props, "Menu", "/MenuBar");
  // "service:path": object paths hold no ":", and a unique bus name begins with
  // one, so the service ends at the last ":" (not the first, which would leave a
  // unique name empty).
  std::string menuService = parts.service, menuPath = menuValue;
  if (const auto colon = menuValue.rfind(':'); colon != std::string::npos) {
    menuService = menuValue.substr(0, colon);
    menuPath = menuValue.substr(colon + 1);
  }
  ZLOG(sni, info, "SNI属性解析结果：");
  ZLOG(sni, info, "  标题：{}", title);
  ZLOG(sni, info, "  菜单：服务={}，路径={}", menuService, menuPath);
  ZLOG(sni, info, "调用GetLayout（严格匹配XML规范），菜单对象：{}/{}", menuService, menuPath);

  auto menu = fetchDBusMenu(conn, menuService, menuPath);
  if (!menu) {
    ZLOG(sni, info, "获取DBusMenu失败：{}", menu.error());
    return std::unexpected(menu.error());
  }
  ZLOG(sni, info, "成功获取DBusMenu，版本号={}，共{}个菜单条目", menu->revision, menu->entries.size());
  return std::make_shared<RemoteSNI>(conn, parts.service, parts.path, menuService, menuPath, title,
                                     std::move(*menu));
}

std::optional<std::vector<api::DBusEntry>> RemoteSNI::MenuLayout() {
  std::vector<api::DBusEntry> out;
  out.reserve(menu.entries.size());
  for (const auto& [id, entry] : menu.entries)
    if (id != menu.rootID) out.push_back(entry);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string RemoteSNI::Title() { return title; }

void RemoteSNI::MenuClicked(std::int32_t id) {
  ZLOG(sni, info, "MENU {} is clicked!\n", id);
  // Seconds since 1970 cut to their low 32 bits, as the protocol's uint32 holds them.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto timestamp = static_cast<std::uint32_t>(now.count());
  auto r = bus::RemoteObject{&dconn, menuService, menuPath}.call(
      kMenuInterface, "Event",
      bus::Variant::take(g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), timestamp)));
  ZLOG(sni, info, "R:{}", r ? std::string("<nil>") : r.error().text());
}

void RemoteSNI::Active() {
  // Items without Activate (or gone) answer with an error; that is not reported.
  (void)bus::RemoteObject{&dconn, serviceName, itemPath}.call(kItemInterface, "Activate",
                                                              bus::Variant::take(g_variant_new("(ii)", 1, 1)));
}

std::expected<std::string, std::string> RemoteSNI::IconData(const std::string& format) {
  return fetchIconData(dconn, serviceName, itemPath, format);
}

std::unique_ptr<api::Feed<std::string>> RemoteSNI::Watch() {
  // Only the item's own connection, on the item interface (any name that begins
  // with it, as the member-name text does).
  auto sub = dconn.subscribe(0, [service = serviceName](const bus::Signal& s) {
    return s.sender == service && (s.interface + "." + s.member).starts_with(kItemInterface);
  });
  // serviceName is a valid bus name (the proxy could be made), so it needs no quoting.
  const std::string rule = fmt::format("type='signal',sender='{}',interface='{}'", serviceName, kItemInterface);
  if (auto r = sub.addMatch(rule); !r) ZLOG(sni, warn, "item signal match rule not added: {}", r.error().text());
  return std::make_unique<itemSignalFeed>(std::move(sub));
}

std::shared_ptr<api::TextQueue> RemoteSNI::Signal(api::Cancel ctx) {
  auto queue = std::make_shared<api::TextQueue>();
  std::thread([feed = Watch(), queue, ctx = std::move(ctx)]() mutable {
    follow(*feed, ctx, [&](std::string& name) { queue->push(std::move(name)); });
    feed.reset();  // off the connection before the reader learns the end
    queue->close();
  }).detach();
  return queue;
}

}  // namespace zel::sni
