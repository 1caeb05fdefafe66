/*
 * Builds GVariants through Variant::take and unpacks them with helpers that test the type first
 * and answer an empty Variant or nullopt on any other shape, so child, lookup and asString can be
 * chained without null checks.
 */
#include "bus/variant.h"

#include <fmt/format.h>

namespace zel::bus {

std::string Variant::print() const {
  if (!v_) return "";
  // FALSE leaves out type annotations; the returned text is newly allocated and freed once copied.
  gchar* s = g_variant_print(v_, FALSE);
  std::string r = s;
  g_free(s);
  return r;
}

Variant tuple(std::vector<Variant> items) {
  std::vector<GVariant*> raw;
  raw.reserve(items.size());
  for (auto& i : items) raw.push_back(i.get());
  // g_variant_new_tuple takes the floating references; ours are full, so it refs them.
  return Variant::take(g_variant_new_tuple(raw.data(), raw.size()));
}

Variant string(std::string_view s) {
  // g_strndup copies exactly s.size() bytes and adds the terminator, so s need not end in NUL; the
  // new value takes that copy.
  return Variant::take(g_variant_new_take_string(g_strndup(s.data(), s.size())));
}

Variant objectPath(std::string_view p) {
  std::string owned(p);
  return Variant::take(g_variant_new_object_path(owned.c_str()));
}

Variant boxed(const Variant& v) { return Variant::take(g_variant_new_variant(v.get())); }

Variant emptyTuple() { return Variant::take(g_variant_new_tuple(nullptr, 0)); }

std::size_t count(const Variant& v) {
  // A null or non-container value counts 0, which keeps child from reading past any value.
  return v && g_variant_is_container(v.get()) ? g_variant_n_children(v.get()) : 0;
}

Variant child(const Variant& v, std::size_t i) {
  // Out of range gives a null Variant, e.g. child of a "(s)" at index 1.
  if (i >= count(v)) return {};
  return Variant::take(g_variant_get_child_value(v.get(), i));
}

Variant unbox(const Variant& v) {
  if (!v.is("v")) return {};
  return Variant::take(g_variant_get_variant(v.get()));
}

std::optional<std::string> asString(const Variant& v) {
  if (!v) return std::nullopt;
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH) &&
      !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_SIGNATURE))
    return std::nullopt;
  gsize n = 0;
  const gchar* s = g_variant_get_string(v.get(), &n);
  return std::string(s, n);
}

std::optional<bool> asBool(const Variant& v) {
  if (!v.is("b")) return std::nullopt;
  return g_variant_get_boolean(v.get()) != FALSE;
}

std::optional<std::int64_t> asInt(const Variant& v) {
  if (!v) return std::nullopt;
  GVariant* g = v.get();
  switch (g_variant_classify(g)) {
    case G_VARIANT_CLASS_BYTE: return g_variant_get_byte(g);
    case G_VARIANT_CLASS_INT16: return g_variant_get_int16(g);
    case G_VARIANT_CLASS_UINT16: return g_variant_get_uint16(g);
    case G_VARIANT_CLASS_INT32: return g_variant_get_int32(g);
    case G_VARIANT_CLASS_UINT32: return g_variant_get_uint32(g);
    case G_VARIANT_CLASS_INT64: return g_variant_get_int64(g);
    case G_VARIANT_CLASS_HANDLE: return g_variant_get_handle(g);
    case G_VARIANT_CLASS_UINT64: {
      guint64 u = g_variant_get_uint64(g);
      // Only values up to INT64_MAX fit; 2^63 answers nullopt.
      if (u > static_cast<guint64>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::string>> asStrings(const Variant& v) {
  if (!v.is("as") && !v.is("ao") && !v.is("ag")) return std::nullopt;
  std::vector<std::string> out;
  const std::size_t n = count(v);
  out.reserve(n);
  // Every child of as, ao or ag is s, o or g, so asString always has a value here.
  for (std::size_t i = 0; i < n; ++i) out.push_back(*asString(child(v, i)));
  return out;
}

Variant lookup(const Variant& dict, std::string_view key) {
  const std::string t = dict.type();
  // "a{sv}" is the shortest type accepted: a dictionary keyed by strings with any value type.
  if (t.size() < 5 || t.compare(0, 3, "a{s") != 0) return {};
  const std::size_t n = count(dict);
  for (std::size_t i = 0; i < n; ++i) {
    Variant entry = child(dict, i);
    // Linear scan; the first entry with the key wins.
    if (asString(child(entry, 0)) == key) {
      Variant value = child(entry, 1);
      // a{sv} values come out unboxed, so {"n": <5>} gives int32 5, while an a{si} value is
      // returned as stored.
      return value.is("v") ? unbox(value) : value;
    }
  }
  return {};
}

bool isValidString(std::string_view s) {
  return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

std::string validUTF8(std::string_view s) {
  if (isValidString(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (p < end) {
    const gchar* stop = nullptr;
    if (g_utf8_validate_len(p, end - p, &stop)) {
      out.append(p, end);
      break;
    }
    out.append(p, stop);
    out.append("\xEF\xBF\xBD");  // U+FFFD
    // Skip the one byte that could not start a character (or the NUL).
    p = stop + 1;
  }
  return out;
}

std::string valueText(const Variant& v) {
  if (!v) return "<nil>";
  GVariant* g = v.get();
  // Strings are tried first, then booleans and integers that fit int64; only a uint64 above
  // INT64_MAX reaches the next line.
  if (auto s = asString(v)) return *s;
  if (auto b = asBool(v)) return *b ? "true" : "false";
  if (auto i = asInt(v)) return std::to_string(*i);
  if (g_variant_is_of_type(g, G_VARIANT_TYPE_UINT64)) return std::to_string(g_variant_get_uint64(g));
  if (g_variant_is_of_type(g, G_VARIANT_TYPE_DOUBLE)) return fmt::format("{}", g_variant_get_double(g));
  if (v.is("v")) return valueText(unbox(v));
  const bool dict = g_variant_is_of_type(g, G_VARIANT_TYPE_DICTIONARY);
  std::string out = dict ? "map[" : "[";
  const std::size_t n = count(v);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    auto c = child(v, i);
    // Other containers print their children space-separated, e.g. ('x', 2) as [x 2] and {'a': <1>}
    // as map[a:1].
    out += dict ? valueText(child(c, 0)) + ":" + valueText(child(c, 1)) : valueText(c);
  }
  return out + "]";
}

}  // namespace zel::bus
