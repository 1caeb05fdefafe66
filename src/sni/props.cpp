/*
 * Turns an a{sv} reply into a name-to-value map and reads typed values out of it, falling back to
 * the caller's default. Only the boolean reader warns when a key is absent; both warn on a wrong
 * type.
 */
#include "sni/props.h"

#include "core/log.h"

namespace zel::sni {

PropMap propMap(const bus::Variant& dict) {
  PropMap out;
  if (!dict.is("a{sv}")) return out;
  GVariantIter it;
  g_variant_iter_init(&it, dict.get());
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) out[key] = bus::Variant::take(value);
  return out;
}

std::string getStringDBusProp(const PropMap& props, const std::string& key, const std::string& def) {
  auto it = props.find(key);
  if (it == props.end()) return def;
  const bus::Variant& v = it->second;
  if (v.is("s") || v.is("o")) return *bus::asString(v);
  ZLOG(sni, info, "警告：属性{}类型不是字符串（{}）", key, v.type());
  return def;
}

bool getBoolDBusProp(const PropMap& props, const std::string& key, bool def) {
  auto it = props.find(key);
  if (it == props.end()) {
    ZLOG(sni, info, "警告：未找到属性{}", key);
    return def;
  }
  if (auto b = bus::asBool(it->second)) return *b;
  ZLOG(sni, info, "警告：属性{}类型不是布尔值（{}）", key, it->second.type());
  return def;
}

}  // namespace zel::sni
