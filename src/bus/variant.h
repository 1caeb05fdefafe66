// Owned GVariant values and helpers to test and unpack them.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::bus {

// One reference to a GVariant. Floating references are sunk on the way in, so a
// value built with g_variant_new() can be handed straight to take().
class Variant {
 public:
  Variant() = default;
  // Adopts v: a floating reference is sunk, a full one is kept as it is.
  static Variant take(GVariant* v) {
    Variant r;
    r.v_ = v ? g_variant_take_ref(v) : nullptr;
    return r;
  }
  // Shares v, which stays owned by the caller.
  static Variant ref(GVariant* v) {
    Variant r;
    r.v_ = v ? g_variant_ref_sink(v) : nullptr;
    return r;
  }
  Variant(const Variant& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Variant& operator=(Variant o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    if (v_) g_variant_unref(v_);
  }

  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }
  // Hands the reference to the caller.
  GVariant* release() { return std::exchange(v_, nullptr); }

  // The type string ("(su)", "a{sv}", ...); "" for no value.
  std::string type() const { return v_ ? g_variant_get_type_string(v_) : ""; }
  bool is(std::string_view signature) const { return v_ && type() == signature; }
  // GVariant text form, as "('abc', 1)"; "" for no value.
  std::string print() const;

 private:
  GVariant* v_ = nullptr;
};

// Builders for the common shapes.
Variant tuple(std::vector<Variant> items);  // "()" when empty
Variant string(std::string_view s);         // must be valid UTF-8 without NUL
Variant objectPath(std::string_view p);     // must be a valid object path
Variant boxed(const Variant& v);            // a "v" holding v
Variant emptyTuple();

// Unpacking; every helper answers nullopt/empty when the value has another shape.
std::size_t count(const Variant& v);                 // children of a container
Variant child(const Variant& v, std::size_t i);      // null Variant when out of range
Variant unbox(const Variant& v);                     // the value inside a "v"
std::optional<std::string> asString(const Variant& v);   // s, o or g
std::optional<bool> asBool(const Variant& v);
std::optional<std::int64_t> asInt(const Variant& v);     // any integer type that fits
std::optional<std::vector<std::string>> asStrings(const Variant& v);  // as, ao or ag
Variant lookup(const Variant& dict, std::string_view key);  // a{s*} member value, unboxed for a{sv}

// A value as the log lines print values (Go's %v form): [a b] for structures and
// arrays, map[k:v] for dictionaries, plain texts and numbers, <nil> for none.
std::string valueText(const Variant& v);

// True when s may be sent as a D-Bus string (valid UTF-8, no NUL).
bool isValidString(std::string_view s);
// s with every invalid UTF-8 sequence and every NUL replaced by U+FFFD.
std::string validUTF8(std::string_view s);

}  // namespace zel::bus
