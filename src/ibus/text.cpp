#include "ibus/text.h"

#include <fmt/format.h>

namespace zel::ibus {

bus::Variant IBusText::toVariant() const {
  return bus::tuple({bus::string(Type), Props, bus::string(Text), AttrList});
}

std::optional<IBusText> IBusText::fromVariant(const bus::Variant& v) {
  if (!v.is("(sa{sv}sv)")) return std::nullopt;
  return IBusText{*bus::asString(bus::child(v, 0)), bus::child(v, 1), *bus::asString(bus::child(v, 2)),
                  bus::child(v, 3)};
}

static bus::Variant emptyProps() { return bus::Variant::take(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)); }

IBusText MakeIBusText(std::string_view text) {
  auto attrs = bus::tuple({bus::string("IBusAttrList"), emptyProps(),
                           bus::Variant::take(g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0))});
  return IBusText{"IBusText", emptyProps(), bus::validUTF8(text), bus::boxed(attrs)};
}

std::string valueText(const bus::Variant& v) {
  if (!v) return "<nil>";
  GVariant* g = v.get();
  if (auto s = bus::asString(v)) return *s;
  if (auto b = bus::asBool(v)) return *b ? "true" : "false";
  if (auto i = bus::asInt(v)) return std::to_string(*i);
  if (g_variant_is_of_type(g, G_VARIANT_TYPE_UINT64)) return std::to_string(g_variant_get_uint64(g));
  if (g_variant_is_of_type(g, G_VARIANT_TYPE_DOUBLE)) return fmt::format("{}", g_variant_get_double(g));
  if (v.is("v")) return valueText(bus::unbox(v));
  const bool dict = g_variant_is_of_type(g, G_VARIANT_TYPE_DICTIONARY);
  std::string out = dict ? "map[" : "[";
  const std::size_t n = bus::count(v);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    auto c = bus::child(v, i);
    out += dict ? valueText(bus::child(c, 0)) + ":" + valueText(bus::child(c, 1)) : valueText(c);
  }
  return out + "]";
}

}  // namespace zel::ibus
