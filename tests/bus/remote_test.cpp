// Objects that answer Properties by a table of their own, documents made by
// introspectNode, and calls to other peers' objects through RemoteObject.
#include "common.h"

namespace zel::testing {
namespace {

using bus::MethodCall;
using bus::MethodError;
using bus::MethodResult;
using bus::Variant;

// Used both as the exported interface name and as the interface of the raw calls.
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

// An object whose Properties interface is its own table: a single property "Answer".
bus::Interface ownProperties() {
  // `Get` answers only the property "Answer", with int32 42 boxed in a variant; it ignores the
  // interface argument and reports any other name as NoSuchThing with that name as text. `GetAll`
  // returns a fixed dictionary for any interface. There is no `Set` entry.
  return bus::Interface{
      kProps,
      {
          {"Get", "ss", "v",
           [](const MethodCall& c) -> MethodResult {
             // Child 1 is property_name; child 0, the interface name, is never checked.
             if (bus::asString(bus::child(c.args, 1)) != "Answer")
               return std::unexpected(MethodError{"org.zel.Error.NoSuchThing", *bus::asString(bus::child(c.args, 1))});
             // A one-element tuple holding a variant, which prints as "(<42>,)".
             return bus::tuple({bus::boxed(Variant::take(g_variant_new_int32(42)))});
           },
           {"interface_name", "property_name"}, {"value"}},
          {"GetAll", "s", "a{sv}",
           [](const MethodCall&) -> MethodResult {
             // The parsed text is already a one-element tuple of type (a{sv}), matching the
             // declared "a{sv}" reply.
             return Variant::take(g_variant_new_parsed("({'Answer': <42>},)"));
           },
           {"interface_name"}, {"properties"}},
      },
      {{"PropertiesChanged", {{"interface_name", "s", "out"}, {"changed", "a{sv}", "out"}, {"gone", "as", "out"}}}},
  };
}

TEST(OwnProperties, AnswerWithTheirOwnErrorsAndNoSet) {
  auto server = openConn();
  ASSERT_TRUE(server->exportInterface("/own", bus::Interface{"org.zel.Own", {}}));
  ASSERT_TRUE(server->exportInterface("/own", ownProperties()));
  // A PropertySet cannot serve the same path as well.
  EXPECT_FALSE(server->exportProperties("/own", std::make_shared<bus::PropertySet>("org.zel.Own", std::vector<bus::Property>{})));
  RawClient client(testBus().address());
  auto call = [&](const std::string& member, GVariant* args) {
    return client.call(server->uniqueName(), "/own", kProps, member, args);
  };

  EXPECT_EQ(call("Get", g_variant_new("(ss)", "org.zel.Own", "Answer")).body.print(), "(<42>,)");
  auto missing = call("Get", g_variant_new("(ss)", "org.zel.Own", "Nothing"));
  EXPECT_EQ(missing.error, "org.zel.Error.NoSuchThing");
  EXPECT_EQ(missing.errorText, "Nothing");
  EXPECT_EQ(call("GetAll", g_variant_new("(s)", "x")).body.print(), "({'Answer': <42>},)");
  // `Set` is absent from the table, so the call fails as an unknown method rather than reaching a
  // handler.
  EXPECT_EQ(call("Set", g_variant_new("(ssv)", "a", "b", g_variant_new_int32(1))).error, bus::errors::UnknownMethod);
  // The arguments (s) do not match the declared "ss", so the call is rejected as invalid before
  // the handler runs.
  EXPECT_EQ(call("Get", g_variant_new("(s)", "a")).error, bus::errors::InvalidArgs);

  // After this, org.zel.Own is still exported on "/own" while Properties is gone, hence
  // UnknownInterface.
  EXPECT_TRUE(server->unexport("/own", kProps));
  EXPECT_EQ(call("Get", g_variant_new("(ss)", "org.zel.Own", "Answer")).error, bus::errors::UnknownInterface);
}

// The expected text gives interfaces in the order passed, and inside one interface its methods,
// then properties, then signals, each in table order. An empty signature adds no arg, an empty arg
// name omits the name attribute, and a signal arg without a direction omits that attribute.
TEST(IntrospectNode, ListsExactlyTheGivenInterfacesInTableOrder) {
  const bus::Interface own{
      "org.zel.Doc",
      {{"Zeta", "s", "", nullptr, {"first"}}, {"Alpha", "", "ab", nullptr, {}, {"flags"}}},
      {{"Bare", {{"what", "s"}}}, {"Directed", {{"", "u", "out"}}}},
      {{"Count", "u", bus::Access::Read}, {"Name", "s", bus::Access::ReadWrite}},
  };
  const bus::Interface introspectable = bus::introspectableInterface();
  const bus::Interface peer = bus::peerInterface();
  EXPECT_EQ(bus::introspectNode({&introspectable, &own, &peer}),
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
            "<node>"
            "<interface name=\"org.freedesktop.DBus.Introspectable\"><method name=\"Introspect\">"
            "<arg name=\"out\" type=\"s\" direction=\"out\"></arg></method></interface>"
            "<interface name=\"org.zel.Doc\">"
            "<method name=\"Zeta\"><arg name=\"first\" type=\"s\" direction=\"in\"></arg></method>"
            "<method name=\"Alpha\"><arg name=\"flags\" type=\"ab\" direction=\"out\"></arg></method>"
            "<property name=\"Count\" type=\"u\" access=\"read\"></property>"
            "<property name=\"Name\" type=\"s\" access=\"readwrite\"></property>"
            "<signal name=\"Bare\"><arg name=\"what\" type=\"s\"></arg></signal>"
            "<signal name=\"Directed\"><arg type=\"u\" direction=\"out\"></arg></signal>"
            "</interface>"
            "<interface name=\"org.freedesktop.DBus.Peer\"><method name=\"Ping\"></method>"
            "<method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"></arg></method>"
            "</interface></node>");
}

TEST(RemoteObject, CallsAnotherPeerAndRefusesBadAddresses) {
  auto server = openConn();
  ASSERT_TRUE(server->exportInterface("/own", bus::Interface{"org.zel.Own", {}}));
  ASSERT_TRUE(server->exportInterface("/own", ownProperties()));
  auto client = openConn();
  const bus::RemoteObject own{client.get(), server->uniqueName(), "/own"};

  // `getProperty` unwraps the reply's variant, so the value prints as "42" and not "<42>".
  auto answer = own.getProperty("org.zel.Own", "Answer");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->print(), "42");  // out of its variant
  auto all = own.getAllProperties("org.zel.Own");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->type(), "a{sv}");
  auto missing = own.getProperty("org.zel.Own", "Nothing");
  ASSERT_FALSE(missing);
  // The server's own error name reaches the caller unchanged.
  EXPECT_EQ(missing.error().name, "org.zel.Error.NoSuchThing");

  // A reply that is not a dictionary is an error, not a value of another shape.
  ASSERT_TRUE(server->exportInterface("/odd", bus::Interface{kProps, {{"GetAll", "s", "s", [](const MethodCall&) -> MethodResult {
                                                                     return bus::tuple({bus::string("no")});
                                                                   }}}}));
  EXPECT_FALSE((bus::RemoteObject{client.get(), server->uniqueName(), "/odd"}.getAllProperties("x")));

  struct Case {
    const char* what;
    std::string name, path;
  } bad[] = {
      {"empty name (would be no destination)", "", "/own"},
      {"malformed name", "not..a.name", "/own"},
      {"empty path", server->uniqueName(), ""},
      {"relative path", server->uniqueName(), "own"},
  };
  for (const auto& c : bad) {
    // Each case has an invalid destination or object path, and each must produce an error.
    auto r = bus::RemoteObject{client.get(), c.name, c.path}.getAllProperties("org.zel.Own");
    EXPECT_FALSE(r) << c.what;
  }
  // A null connection must make even a plain call fail.
  EXPECT_FALSE((bus::RemoteObject{nullptr, server->uniqueName(), "/own"}.call("org.zel.Own", "X", Variant())));
}

}  // namespace
}  // namespace zel::testing
