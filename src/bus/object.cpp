/*
 * Serves a PropertySet's Get, GetAll and Set over a name-keyed map built once from the declared
 * table, and writes introspection XML as compact strings with every attribute value escaped by
 * attr. introspectXML frames an object with Introspectable first and Peer last, adds Properties
 * when a set is given, lists methods by name, and puts the set's properties inside the interface
 * whose name matches, or in an element of their own after the rest. introspectNode keeps table
 * order and writes properties between methods and signals.
 */
#include "bus/object.h"

#include <algorithm>
#include <mutex>

namespace zel::bus {

PropertySet::PropertySet(std::string interface, std::vector<Property> props)
    : interface_(std::move(interface)), declared_(std::move(props)) {
  // Each entry starts from its declared value; only here is the map filled, so its shape never
  // changes afterwards.
  for (const auto& p : declared_) entries_[p.name] = Entry{p, p.value};
}

static MethodError bare(const char* name) { return MethodError{name, std::nullopt}; }

std::expected<Variant, MethodError> PropertySet::get(const std::string& interface,
                                                     const std::string& name) const {
  // interface_ is never reassigned, so it is compared before taking the lock.
  if (interface != interface_) return std::unexpected(bare(errors::PropInterfaceNotFound));
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::unexpected(bare(errors::PropNotFound));
  // Copying the Variant adds a reference to the stored value rather than duplicating it.
  return it->second.value;
}

std::expected<Variant, MethodError> PropertySet::getAll(const std::string& interface) const {
  if (interface != interface_) return std::unexpected(bare(errors::PropInterfaceNotFound));
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  {
    std::shared_lock lock(mu_);
    // Walks declared_ rather than entries_ so GetAll answers in declaration order, not the map's
    // name order; at() finds every name because the constructor inserted each one.
    for (const auto& p : declared_) {
      const Entry& e = entries_.at(p.name);
      // Write-only properties are left out, so a set of only those answers an empty a{sv}.
      if (e.decl.access == Access::Write) continue;
      // The v position boxes each stored value, so the reply is a{sv} whatever the properties' own
      // types.
      g_variant_builder_add(&b, "{sv}", p.name.c_str(), e.value.get());
    }
  }
  return Variant::take(g_variant_builder_end(&b));
}

std::optional<MethodError> PropertySet::set(const std::string& interface, const std::string& name,
                                            const Variant& value) {
  if (interface != interface_) return bare(errors::PropInterfaceNotFound);
  // Exclusive for the whole check, change action and store, so readers never see a value the
  // action has not accepted.
  std::unique_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return bare(errors::PropNotFound);
  Entry& e = it->second;
  if (e.decl.access == Access::Read) return bare(errors::PropReadOnly);
  // The type string must match exactly: a property declared "u" refuses an "i" value even when the
  // number fits.
  if (value.type() != e.decl.signature) return bare(errors::PropInvalidArg);
  if (e.decl.onChange) {
    // A refusal from the change action is returned as it is and leaves the old value stored.
    if (auto err = e.decl.onChange(value)) return err;
  }
  e.value = value;
  return std::nullopt;
}

EmitsChanged PropertySet::emits(const std::string& name) const {
  auto it = entries_.find(name);  // the table's shape never changes after construction
  // An unknown name answers False, so the caller announces nothing.
  return it == entries_.end() ? EmitsChanged::False : it->second.decl.emits;
}

namespace {

constexpr const char* kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

// Escapes &, <, > and " for use inside the double-quoted attribute values written here;
// apostrophes are left as they are.
std::string attr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Splits a concatenation of complete types ("sa{sv}i") into its types.
std::vector<std::string> splitTypes(const std::string& sig) {
  std::vector<std::string> out;
  const char* p = sig.c_str();
  while (*p) {
    const gchar* end = nullptr;
    // Stops at the first text that is not a complete type, so "sa{sv}i" gives s, a{sv}, i while
    // "s(" gives only s and the rest is dropped.
    if (!g_variant_type_string_scan(p, nullptr, &end)) break;
    out.emplace_back(p, end);
    p = end;
  }
  return out;
}

void args(std::string& x, const std::string& sig, const std::vector<std::string>& names,
          const char* direction) {
  // Names pair with types by position: in "su" with names {"a"} the first arg is named a, the
  // second has no name attribute.
  auto types = splitTypes(sig);
  for (std::size_t i = 0; i < types.size(); ++i) {
    x += "<arg";
    if (i < names.size() && !names[i].empty()) x += " name=\"" + attr(names[i]) + "\"";
    x += " type=\"" + attr(types[i]) + "\" direction=\"" + direction + "\"></arg>";
  }
}

const char* accessText(Access a) {
  switch (a) {
    case Access::Read: return "read";
    case Access::Write: return "write";
    default: return "readwrite";
  }
}

const char* emitsText(EmitsChanged e) {
  switch (e) {
    case EmitsChanged::True: return "true";
    case EmitsChanged::Invalidates: return "invalidates";
    case EmitsChanged::Const: return "const";
    default: return "false";
  }
}

// Writes the PropertySet's declared table in order, each property carrying its EmitsChangedSignal
// annotation; only introspectXML uses it.
void properties(std::string& x, const PropertySet& props) {
  for (const auto& p : props.declared()) {
    x += "<property name=\"" + attr(p.name) + "\" type=\"" + attr(p.signature) + "\" access=\"" +
         accessText(p.access) + "\">";
    x += std::string("<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"") +
         emitsText(p.emits) + "\"></annotation>";
    x += "</property>";
  }
}

// Opens the element only; each caller writes the children and the closing tag.
void member(std::string& x, const char* kind, const std::string& name) {
  x += std::string("<") + kind + " name=\"" + attr(name) + "\">";
}

}  // namespace

std::string introspectNode(const std::vector<const Interface*>& interfaces) {
  std::string x = kDoctype;
  x += "<node>";
  for (const Interface* iface : interfaces) {
    member(x, "interface", iface->name);
    for (const auto& m : iface->methods) {
      member(x, "method", m.name);
      args(x, m.in, m.inNames, "in");
      args(x, m.out, m.outNames, "out");
      x += "</method>";
    }
    // PropertySpec entries carry no EmitsChangedSignal annotation, unlike a PropertySet's
    // properties in introspectXML.
    for (const auto& p : iface->properties) {
      x += "<property name=\"" + attr(p.name) + "\" type=\"" + attr(p.type) + "\" access=\"" +
           accessText(p.access) + "\"></property>";
    }
    for (const auto& sig : iface->signals) {
      member(x, "signal", sig.name);
      for (const auto& a : sig.args) {
        x += "<arg";
        if (!a.name.empty()) x += " name=\"" + attr(a.name) + "\"";
        x += " type=\"" + attr(a.type) + "\"";
        // Unlike introspectXML, which writes direction out for every signal argument, the
        // direction here appears only when the table gives one.
        if (!a.direction.empty()) x += " direction=\"" + attr(a.direction) + "\"";
        x += "></arg>";
      }
      x += "</signal>";
    }
    x += "</interface>";
  }
  x += "</node>";
  return x;
}

Interface introspectableInterface() {
  return {"org.freedesktop.DBus.Introspectable", {{"Introspect", "", "s", nullptr, {}, {"out"}}}};
}

Interface peerInterface() {
  return {"org.freedesktop.DBus.Peer",
          {{"Ping", "", "", nullptr}, {"GetMachineId", "", "s", nullptr, {}, {"machine_uuid"}}}};
}

std::string introspectXML(const std::string& path, const std::vector<const Interface*>& interfaces,
                          const PropertySet* props) {
  std::string x = kDoctype;
  x += "<node name=\"" + attr(path) + "\">";
  x += "<interface name=\"org.freedesktop.DBus.Introspectable\"><method name=\"Introspect\">"
       "<arg name=\"out\" type=\"s\" direction=\"out\"></arg></method></interface>";
  if (props) {
    // The standard Properties interface text, present only when a set is given; the set's own
    // properties are written later under their own interface name.
    x += "<interface name=\"org.freedesktop.DBus.Properties\">"
         "<method name=\"Get\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
         "<arg name=\"property\" type=\"s\" direction=\"in\"></arg>"
         "<arg name=\"value\" type=\"v\" direction=\"out\"></arg></method>"
         "<method name=\"GetAll\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
         "<arg name=\"props\" type=\"a{sv}\" direction=\"out\"></arg></method>"
         "<method name=\"Set\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
         "<arg name=\"property\" type=\"s\" direction=\"in\"></arg>"
         "<arg name=\"value\" type=\"v\" direction=\"in\"></arg></method>"
         "<signal name=\"PropertiesChanged\"><arg name=\"interface\" type=\"s\" direction=\"out\"></arg>"
         "<arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"></arg>"
         "<arg name=\"invalidates_properties\" type=\"as\" direction=\"out\"></arg></signal>"
         "</interface>";
  }
  bool propsPlaced = false;
  for (const Interface* iface : interfaces) {
    x += "<interface name=\"" + attr(iface->name) + "\">";
    // Methods in name order, so the document does not depend on table order.
    std::vector<const Method*> methods;
    for (const auto& m : iface->methods) methods.push_back(&m);
    std::sort(methods.begin(), methods.end(),
              [](const Method* a, const Method* b) { return a->name < b->name; });
    for (const Method* m : methods) {
      x += "<method name=\"" + attr(m->name) + "\">";
      args(x, m->in, m->inNames, "in");
      args(x, m->out, m->outNames, "out");
      x += "</method>";
    }
    // Signals keep table order and every argument is written with direction out.
    for (const auto& s : iface->signals) {
      x += "<signal name=\"" + attr(s.name) + "\">";
      for (const auto& a : s.args) {
        x += "<arg";
        if (!a.name.empty()) x += " name=\"" + attr(a.name) + "\"";
        x += " type=\"" + attr(a.type) + "\" direction=\"out\"></arg>";
      }
      x += "</signal>";
    }
    // A set whose interface matches one in the list has its properties inside that interface
    // element.
    if (props && props->interface() == iface->name) {
      properties(x, *props);
      propsPlaced = true;
    }
    x += "</interface>";
  }
  // Otherwise the set gets an interface element of its own after all the listed ones, before Peer.
  if (props && !propsPlaced) {
    x += "<interface name=\"" + attr(props->interface()) + "\">";
    properties(x, *props);
    x += "</interface>";
  }
  x += "<interface name=\"org.freedesktop.DBus.Peer\"><method name=\"Ping\"></method>"
       "<method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"></arg>"
       "</method></interface>";
  x += "</node>";
  return x;
}

}  // namespace zel::bus
