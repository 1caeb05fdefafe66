// The agent's tray side against a real tray library: libayatana-appindicator with
// a Gtk menu exported by libdbusmenu, in its own process under Xvfb. It registers
// by object path and has no Activate method.
#include <map>

#include "common.h"
#include "tray_app.h"

namespace zel::testing {
namespace {

// One menu node as the application's own GetLayout gives it, read independently
// of the agent's parser.
struct Node {
  std::string label;
  bool enabled = true, visible = true;
  std::vector<std::int32_t> children;
};

void walk(GVariant* node, std::map<std::int32_t, Node>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &kids);
  Node n;
  const gchar* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) n.label = label;
  gboolean flag;
  if (g_variant_lookup(props, "enabled", "b", &flag)) n.enabled = flag;
  if (g_variant_lookup(props, "visible", "b", &flag)) n.visible = flag;
  for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
    GVariant* boxed = g_variant_get_child_value(kids, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 childID = 0;
    g_variant_get_child(child, 0, "i", &childID);
    n.children.push_back(childID);
    walk(child, out);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  out[id] = n;
  g_variant_unref(props);
  g_variant_unref(kids);
}

TEST(RealTrayApp, RegistersShowsItsMenuTakesClicksAndLeaves) {
  if (auto why = TrayApp::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Tray tray;
  TempDir home;
  auto arrivals = tray.host->Subscribe();
  TrayApp app(world().bus.address(), home.path());
  auto ready = app.waitReady();
  if (!ready && app.bindingsMissing())
    GTEST_SKIP() << "the tray library is not installed (gir1.2-ayatanaappindicator3-0.1, gir1.2-gtk-3.0): " << app.output();
  ASSERT_TRUE(ready) << app.output();
  const std::string sname = ready->sname();

  // Its arrival, as an event and in the list.
  std::vector<api::SNIEvent> events;
  auto heard = [&](bool created) {
    for (auto& e : arrivals->drain()) events.push_back(e);
    for (const auto& e : events)
      if (e.Name == sname && e.Created == created && e.Destroy == !created) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return heard(true); }, 30s));
  auto names = tray.host->ListNames();
  EXPECT_NE(std::find(names.begin(), names.end(), sname), names.end());

  auto made = tray.host->GetProxy(sname);
  ASSERT_TRUE(made) << made.error();
  auto& proxy = **made;
  EXPECT_EQ(proxy.Title(), "Zel Tray Test");

  // The menu, as the application itself gives it.
  RawClient client(world().bus.address());
  auto own = client.call(ready->unique, ready->menuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(own.ok()) << own.errorText;
  std::map<std::int32_t, Node> expected;
  GVariant* root = g_variant_get_child_value(own.body.get(), 1);
  walk(root, expected);
  gint32 rootID = 0;
  g_variant_get_child(root, 0, "i", &rootID);
  g_variant_unref(root);
  expected.erase(rootID);

  auto layout = proxy.MenuLayout();
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->size(), expected.size());
  std::map<std::string, api::DBusEntry> byLabel;
  for (const auto& e : *layout) {
    ASSERT_EQ(expected.count(e.Id), 1u) << e.Id;
    const Node& n = expected.at(e.Id);
    EXPECT_EQ(e.Label, n.label.empty() ? "菜单-" + std::to_string(e.Id) : n.label);
    EXPECT_EQ(e.Enabled, n.enabled) << e.Label;
    EXPECT_EQ(e.Visible, n.visible) << e.Label;
    EXPECT_EQ(e.Children, n.children) << e.Label;
    EXPECT_FALSE(e.Checked) << e.Label;  // "Mute" is checked, but through toggle-state only
    byLabel[e.Label] = e;
  }
  for (const char* label : {"Open", "Mute", "More", "About", "Disabled", "Hidden", "Quit"})
    ASSERT_EQ(byLabel.count(label), 1u) << label;
  EXPECT_FALSE(byLabel["Disabled"].Enabled);
  EXPECT_FALSE(byLabel["Hidden"].Visible);
  EXPECT_EQ(byLabel["More"].Children, (std::vector<std::int32_t>{byLabel["About"].Id, byLabel["Disabled"].Id}));

  // Clicks reach the Gtk handlers, in the main menu and in a submenu.
  proxy.MenuClicked(byLabel["Open"].Id);
  EXPECT_TRUE(app.waitFor("CLICKED Open\n")) << app.output();
  proxy.MenuClicked(byLabel["About"].Id);
  EXPECT_TRUE(app.waitFor("CLICKED About\n")) << app.output();
  proxy.MenuClicked(byLabel["Mute"].Id);
  EXPECT_TRUE(app.waitFor("TOGGLED Mute 0\n")) << app.output();
  // No Activate method: the failure is not reported and nothing breaks.
  proxy.Active();
  EXPECT_TRUE(app.command("title still here"));

  // Its signals, as the change stream reads them.
  auto changes = proxy.Watch();
  std::vector<std::string> got;
  auto seen = [&](const std::string& name) {
    for (auto& n : changes->drain()) got.push_back(n);
    return std::find(got.begin(), got.end(), name) != got.end();
  };
  ASSERT_TRUE(app.command("icon zel-new-icon"));
  EXPECT_TRUE(eventually([&] { return seen("NewIcon"); }, 30s)) << ::testing::PrintToString(got);
  ASSERT_TRUE(app.command("attention"));
  EXPECT_TRUE(eventually([&] { return seen("NewStatus"); }, 30s)) << ::testing::PrintToString(got);
  ASSERT_TRUE(app.command("title A new title"));
  EXPECT_TRUE(eventually([&] { return seen("NewTitle"); }, 30s)) << ::testing::PrintToString(got);
  changes.reset();

  // Its departure.
  app.quit();
  EXPECT_TRUE(app.waitExit(30s));
  EXPECT_EQ(app.status(), 0) << app.output();
  ASSERT_TRUE(eventually([&] { return heard(false); }, 30s));
  names = tray.host->ListNames();
  EXPECT_EQ(std::find(names.begin(), names.end(), sname), names.end());
}

}  // namespace
}  // namespace zel::testing
