// IBus text as it travels on the bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bus/variant.h"

namespace zel::ibus {

// IBusText, D-Bus signature (sa{sv}sv): type name, properties, the text and a
// variant holding an IBusAttrList (sa{sv}av).
struct IBusText {
  std::string Type;
  bus::Variant Props;     // a{sv}
  std::string Text;
  bus::Variant AttrList;  // v

  // The (sa{sv}sv) value.
  bus::Variant toVariant() const;
  // Reads a (sa{sv}sv) value; nullopt for any other shape.
  static std::optional<IBusText> fromVariant(const bus::Variant& v);
};

// The only way this program builds IBus text: type name, empty properties, the
// text, and an empty attribute list. D-Bus strings must be valid UTF-8 without NUL,
// so invalid sequences in text become U+FFFD here rather than breaking the bus.
IBusText MakeIBusText(std::string_view text);

// Values print as every bridge's log lines print them.
using bus::valueText;

}  // namespace zel::ibus
