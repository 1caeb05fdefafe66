// Reading an item's properties (an a{sv} reply) with defaults and the warnings of
// the tray log.
#pragma once

#include <map>
#include <string>

#include "bus/variant.h"

namespace zel::sni {

// Property name to value, taken out of its variant. A name given twice keeps the
// last value.
using PropMap = std::map<std::string, bus::Variant>;

// The map of an a{sv}; empty for any other value.
PropMap propMap(const bus::Variant& dict);

// A text (s) or object path (o) as its text; absent: the default, silently; any
// other type: a warning and the default.
std::string getStringDBusProp(const PropMap& props, const std::string& key, const std::string& def);
// A boolean; absent or of another type: a warning and the default.
bool getBoolDBusProp(const PropMap& props, const std::string& key, bool def);

}  // namespace zel::sni
