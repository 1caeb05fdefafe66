#include "sni/menu.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/quote.h"
#include "sni/props.h"

namespace zel::sni {

namespace {

bool isStructure(const bus::Variant& v) { return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_TUPLE); }

// An id: an int32, or an int64 taken as its low 32 bits.
std::optional<std::int32_t> menuID(const bus::Variant& v) {
  if (v.is("i") || v.is("x")) return static_cast<std::int32_t>(*bus::asInt(v));
  return std::nullopt;
}

// The record of one node from its property map, with the given default label.
api::DBusEntry entryFrom(std::int32_t id, const PropMap& props, const std::string& defaultLabel) {
  api::DBusEntry e;
  e.Id = id;
  e.Label = getStringDBusProp(props, "label", defaultLabel);
  e.Enabled = getBoolDBusProp(props, "enabled", true);
  e.Checked = getBoolDBusProp(props, "checked", false);
  e.Visible = getBoolDBusProp(props, "visible", true);
  return e;
}

}  // namespace

std::expected<std::vector<bus::Variant>, std::string> getMenuChildrenFromVariant(const bus::Variant& v) {
  std::vector<bus::Variant> out;
  const std::string type = v.type();
  if (type == "av") {
    const std::size_t n = bus::count(v);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(bus::unbox(bus::child(v, i)));
    ZLOG(sni, info, "子菜单列表由变体（av）转换，共{}个", n);
    return out;
  }
  if (type.size() >= 2 && type[0] == 'a' && type[1] != '{') {
    const std::size_t n = bus::count(v);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(bus::child(v, i));
    return out;
  }
  return std::unexpected(fmt::format("不支持的子菜单格式：{}", type));
}

void parseDBusMenuChildren(const std::vector<bus::Variant>& children, std::map<std::int32_t, api::DBusEntry>& entries,
                           std::int32_t parentID, int level) {
  std::string prefix;
  for (int i = 0; i < level; ++i) prefix += "  ";
  ZLOG(sni, info, "{}解析父ID={}(int32)的子菜单，共{}个条目", prefix, parentID, children.size());
  for (const auto& child : children) {
    const std::size_t members = isStructure(child) ? bus::count(child) : 0;
    if (members != 3) {
      ZLOG(sni, info, "{}  跳过无效条目：类型={}，长度={}", prefix, child.type(), members);
      continue;
    }
    const bus::Variant idValue = bus::child(child, 0);
    const auto id = menuID(idValue);
    if (!id) {
      ZLOG(sni, info, "{}  跳过ID无效条目：类型={}，值={}", prefix, idValue.type(), bus::valueText(idValue));
      continue;
    }
    const bus::Variant propsValue = bus::child(child, 1);
    if (!propsValue.is("a{sv}"))
      ZLOG(sni, info, "{}  条目ID={}(int32)：属性格式无效（需a{{sv}}），实际类型：{}", prefix, *id, propsValue.type());
    const PropMap props = propMap(propsValue);

    auto own = getMenuChildrenFromVariant(bus::child(child, 2));
    if (!own) {
      ZLOG(sni, info, "{}  条目ID={}(int32)：子条目格式无效，跳过子菜单解析：{}", prefix, *id, own.error());
      own = std::vector<bus::Variant>{};
    }

    api::DBusEntry entry = entryFrom(*id, props, fmt::format("菜单-{}", *id));
    for (const auto& c : *own) {
      if (!isStructure(c) || bus::count(c) < 1) continue;
      if (auto cid = menuID(bus::child(c, 0))) entry.Children.push_back(*cid);
    }
    ZLOG(sni, info, "{}  条目ID={}(int32)：标签={}，启用={}，勾选={}，子条目数={}", prefix, *id, quote(entry.Label),
         entry.Enabled, entry.Checked, entry.Children.size());
    entries[*id] = std::move(entry);

    if (!own->empty()) parseDBusMenuChildren(*own, entries, *id, level + 1);
  }
}

std::expected<remoteDBusMenu, std::string> parseDBusMenuLayout(const bus::Variant& reply) {
  if (bus::count(reply) != 2 || !bus::child(reply, 0).is("u"))
    return std::unexpected(
        fmt::format("GetLayout调用失败（格式不匹配）：reply of type {} does not match (u(ia{{sv}}av))", reply.type()));
  remoteDBusMenu menu;
  menu.revision = static_cast<std::uint32_t>(*bus::asInt(bus::child(reply, 0)));

  const bus::Variant root = bus::child(reply, 1);
  const std::size_t members = isStructure(root) ? bus::count(root) : 0;
  if (members != 3)
    return std::unexpected(
        fmt::format("布局结构格式无效（需(ia{{sv}}av)），实际类型：{}，长度：{}", root.type(), members));
  const bus::Variant idValue = bus::child(root, 0);
  const auto id = menuID(idValue);
  if (!id)
    return std::unexpected(
        fmt::format("根ID格式无效（需int32），实际类型：{}，值：{}", idValue.type(), bus::valueText(idValue)));
  menu.rootID = *id;

  const bus::Variant rootProps = bus::child(root, 1);
  menu.entries[*id] = rootProps.is("a{sv}") ? entryFrom(*id, propMap(rootProps), "根菜单")
                                            : api::DBusEntry{*id, "根菜单", true, false, true, {}};

  auto children = getMenuChildrenFromVariant(bus::child(root, 2));
  if (!children) return std::unexpected("子菜单格式无效：" + children.error());
  parseDBusMenuChildren(*children, menu.entries, *id, 1);
  return menu;
}

std::expected<remoteDBusMenu, std::string> fetchDBusMenu(bus::Connection& conn, const std::string& service,
                                                         const std::string& path) {
  ZLOG(sni, info, "GetLayout参数：parentId=0(int32)，recursionDepth=-1(int32)，propertyNames=[]");
  const bus::RemoteObject menu{&conn, service, path};
  auto reply = menu.call(kMenuInterface, "GetLayout",
                         bus::Variant::take(g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
  if (!reply) return std::unexpected("GetLayout调用失败（格式不匹配）：" + reply.error().text());
  return parseDBusMenuLayout(*reply);
}

}  // namespace zel::sni
