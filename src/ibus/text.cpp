/*
 * Converts IBus text to and from its (sa{sv}sv) D-Bus tuple, and builds the plain form with empty
 * properties and an empty attribute list.
 */
#include "ibus/text.h"

namespace zel::ibus {

bus::Variant IBusText::toVariant() const {
  return bus::tuple({bus::string(Type), Props, bus::string(Text), AttrList});
}

std::optional<IBusText> IBusText::fromVariant(const bus::Variant& v) {
  // The shape is checked first, so the child reads below can safely dereference their results.
  if (!v.is("(sa{sv}sv)")) return std::nullopt;
  return IBusText{*bus::asString(bus::child(v, 0)), bus::child(v, 1), *bus::asString(bus::child(v, 2)),
                  bus::child(v, 3)};
}

static bus::Variant emptyProps() { return bus::Variant::take(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)); }

IBusText MakeIBusText(std::string_view text) {
  // The attribute list is itself an (sa{sv}av) tuple: its type name, empty properties and no
  // attributes.
  auto attrs = bus::tuple({bus::string("IBusAttrList"), emptyProps(),
                           bus::Variant::take(g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0))});
  return IBusText{"IBusText", emptyProps(), bus::validUTF8(text), bus::boxed(attrs)};
}

}  // namespace zel::ibus
