// The pieces of the IBus side that stand alone: IBus text, value texts, DISPLAY
// parsing, the address file name, durations and the root document.
#include "common.h"

namespace zel::testing {
namespace {

TEST(IBusText, MakeIBusTextHasTheWireForm) {
  auto t = ibus::MakeIBusText("abc");
  EXPECT_EQ(t.toVariant().type(), "(sa{sv}sv)");
  // The wire form is a tuple of type name, empty attachment map, the text and a boxed empty
  // IBusAttrList.
  EXPECT_EQ(t.toVariant().print(), "('IBusText', {}, 'abc', <('IBusAttrList', @a{sv} {}, @av [])>)");
  auto back = ibus::IBusText::fromVariant(t.toVariant());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text, "abc");
  // fromVariant gives nothing for a variant that is not this tuple, such as a plain string.
  EXPECT_FALSE(ibus::IBusText::fromVariant(bus::string("abc")));
}

TEST(IBusText, TextIsMadeValidForTheBus) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a b &+ 你好 😀", "a b &+ 你好 😀"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"\xe4\xbd", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // a cut-off character
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // an overlong slash
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  // Each case below shows one U+FFFD per byte of an ill-formed sequence: two for the cut-off
  // character and the overlong slash, three for the surrogate.
  for (const auto& c : cases) {
    auto t = ibus::MakeIBusText(c.in);
    EXPECT_EQ(t.Text, c.out) << bus::validUTF8(c.in);
    EXPECT_TRUE(bus::isValidString(t.Text));
    EXPECT_TRUE(t.toVariant());  // GVariant accepted it
  }
}

TEST(IBusText, ValuesPrintInTheLogForm) {
  struct Case {
    bus::Variant v;
    std::string want;
  } cases[] = {
      {bus::Variant::take(g_variant_new("(uu)", 1u, 2u)), "[1 2]"},
      {bus::Variant::take(g_variant_new("(b)", TRUE)), "[true]"},
      {bus::string("x y"), "x y"},
      {bus::Variant::take(g_variant_new_int32(-5)), "-5"},
      {bus::Variant::take(g_variant_new_parsed("{'a': <1>}")), "map[a:1]"},
  };
  // Tuples print as bracketed items separated by spaces, maps as map[key:value] and strings
  // without quotes.
  for (const auto& c : cases) EXPECT_EQ(ibus::valueText(c.v), c.want) << c.v.print();
}

TEST(Bootstrap, DisplayAndAddressFileName) {
  struct Case {
    const char* display;
    std::string host, number, fileSuffix;
  } cases[] = {
      {":0", "unix", ":0", "-unix-0"},
      {":1.0", "unix", ":1", "-unix-1"},
      {"localhost:10.0", "localhost", "10", "-unix-10"},
      {"0", "unix", "0", "-unix-0"},
      {nullptr, "unix", "0", "-unix-0"},
      {"", "unix", "0", "-unix-0"},
      {"host:", "host", "", "-unix-"},
      {":.5", "unix", ":", "-unix-"},
      {"a:b:c", "a", "b:c", "-unix-b:c"},
  };
  for (const auto& c : cases) {
    auto d = ibus::parseDisplay(c.display);
    const std::string what = c.display ? c.display : "(unset)";
    EXPECT_EQ(d.host, c.host) << what;
    EXPECT_EQ(d.number, c.number) << what;
    // In every case here the suffix is -unix- and the number with its leading colon dropped, even
    // for a remote host such as localhost:10.0; an unset or empty DISPLAY counts as unix and 0,
    // and a screen after the dot is dropped.
    EXPECT_EQ(ibus::addressFileName("mid", d.number), "mid" + c.fileSuffix) << what;
  }
}

TEST(Bootstrap, DurationsReadLikeGo) {
  struct Case {
    std::int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},          {999, "999ns"},          {1500, "1.5µs"},         {1000, "1µs"},
      {1229282, "1.229282ms"}, {2000000, "2ms"},   {1500000000, "1.5s"},    {61000000000, "1m1s"},
      {3600000000000, "1h0m0s"}, {-1500, "-1.5µs"},
  };
  // A fraction that ends in zeros is cut (1000 ns gives 1µs), and from one minute up every lower
  // unit is written, even when zero, as in 1h0m0s.
  for (const auto& c : cases) EXPECT_EQ(ibus::durationText(c.ns), c.want) << c.ns;
}

TEST(Bootstrap, RootDocumentIsTheFixedText) {
  const std::string& d = ibus::kRootIntrospection;
  EXPECT_EQ(d.size(), 511u);
  EXPECT_EQ(d.front(), '\n');
  EXPECT_EQ(d.find("<!DOCTYPE"), std::string::npos);
  EXPECT_TRUE(d.ends_with("\t</interface>\n\n</node>"));
  EXPECT_NE(d.find("\t</interface>\n\t\n\t<interface name=\"org.freedesktop.DBus.Introspectable\">"),
            std::string::npos);
  EXPECT_NE(d.find("<arg name=\"out\" direction=\"out\" type=\"s\"/>"), std::string::npos);
  // GDBus can read it.
  GError* e = nullptr;
  // The whole text must parse with GDBus, and on failure this call returns NULL and sets e; the
  // message is only read when the assertion fails.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(d.c_str(), &e);
  ASSERT_NE(info, nullptr) << e->message;
  EXPECT_STREQ(info->path, "/org/freedesktop/IBus");
  ASSERT_NE(info->interfaces[0], nullptr);
  EXPECT_STREQ(info->interfaces[0]->name, "org.freedesktop.IBus");
  EXPECT_STREQ(info->interfaces[1]->name, "org.freedesktop.DBus.Introspectable");
  g_dbus_node_info_unref(info);
}

}  // namespace
}  // namespace zel::testing
