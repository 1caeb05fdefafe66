// Exported D-Bus objects as declarative tables: interfaces with their methods,
// signals and properties. The plumbing that serves them lives in Connection.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bus/variant.h"

namespace zel::bus {

// An error answered to a caller. Without a message the error reply has no body.
struct MethodError {
  std::string name;
  std::optional<std::string> message;

  static MethodError failed(std::string text) {
    return {"org.freedesktop.DBus.Error.Failed", std::move(text)};
  }
};

// What a method handler sees of an incoming call.
struct MethodCall {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  Variant args;  // a tuple of the declared in-signature
};

// The reply body: a tuple of the declared out-signature; a null Variant stands for ().
using MethodResult = std::expected<Variant, MethodError>;
using MethodHandler = std::function<MethodResult(const MethodCall&)>;

// A named argument for introspection; the name may be empty. A signal argument
// carries the direction given here ("" for none) in introspectNode documents.
struct Arg {
  std::string name;
  std::string type;
  std::string direction = "";
};

struct Method {
  std::string name;
  std::string in;   // concatenated argument types, "" for none
  std::string out;  // concatenated result types, "" for none
  MethodHandler handler;
  std::vector<std::string> inNames = {};   // optional, for introspection
  std::vector<std::string> outNames = {};
};

struct SignalSpec {
  std::string name;
  std::vector<Arg> args;
};

enum class Access { Read, Write, ReadWrite };

// A property as an introspection document declares it, for interfaces that serve
// their properties themselves rather than through a PropertySet.
struct PropertySpec {
  std::string name;
  std::string type;
  Access access = Access::Read;
};

struct Interface {
  std::string name;
  std::vector<Method> methods;
  std::vector<SignalSpec> signals = {};
  std::vector<PropertySpec> properties = {};

  const Method* find(const std::string& member) const {
    for (const auto& m : methods)
      if (m.name == member) return &m;
    return nullptr;
  }
};

// Value of the org.freedesktop.DBus.Property.EmitsChangedSignal annotation.
enum class EmitsChanged { True, Invalidates, Const, False };

struct Property {
  std::string name;
  std::string signature;
  Variant value;  // the initial value, of that signature
  Access access = Access::Read;
  EmitsChanged emits = EmitsChanged::True;
  // Runs under the set's write lock before a new value is stored; an error refuses it.
  std::function<std::optional<MethodError>(const Variant& newValue)> onChange = {};
};

// The properties of one object, served through org.freedesktop.DBus.Properties.
// Get and GetAll read under a shared lock; Set holds the lock exclusively while the
// change action runs, so a change action must not wait for anything that reads the set.
class PropertySet {
 public:
  PropertySet(std::string interface, std::vector<Property> props);

  const std::string& interface() const { return interface_; }
  const std::vector<Property>& declared() const { return declared_; }

  std::expected<Variant, MethodError> get(const std::string& interface, const std::string& name) const;
  // An a{sv} of every readable property.
  std::expected<Variant, MethodError> getAll(const std::string& interface) const;
  // Checks, runs the change action and stores. The caller announces the change.
  std::optional<MethodError> set(const std::string& interface, const std::string& name,
                                 const Variant& value);
  // Whether a stored change should be announced, and how.
  EmitsChanged emits(const std::string& name) const;

 private:
  struct Entry {
    Property decl;
    Variant value;
  };
  std::string interface_;
  std::vector<Property> declared_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The standard error names peers see from the Properties interface.
namespace errors {
inline constexpr const char* Failed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* InvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* UnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* UnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* UnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* NameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr const char* PropInterfaceNotFound = "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
inline constexpr const char* PropNotFound = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
inline constexpr const char* PropReadOnly = "org.freedesktop.DBus.Properties.Error.ReadOnly";
inline constexpr const char* PropInvalidArg = "org.freedesktop.DBus.Properties.Error.InvalidArg";
}  // namespace errors

// The introspection document of an object: the standard DOCTYPE followed at once by
// one compact node element holding Introspectable, Properties (when props is given),
// the interfaces and Peer, in that order.
std::string introspectXML(const std::string& path, const std::vector<const Interface*>& interfaces,
                          const PropertySet* props);

// A document that lists exactly these interfaces, in this order: the standard
// DOCTYPE, then one compact node element without a name. Each interface gives its
// methods in table order (every argument with its direction), its declared
// properties, then its signals. Tables that only describe an interface (such as
// introspectableInterface()) may leave their handlers empty.
std::string introspectNode(const std::vector<const Interface*>& interfaces);

// The standard interfaces as introspection documents describe them.
Interface introspectableInterface();
Interface peerInterface();

}  // namespace zel::bus
