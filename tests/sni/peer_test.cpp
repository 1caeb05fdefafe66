// The agent's tray side against a real tray library: libayatana-appindicator with
// a Gtk menu exported by libdbusmenu, in its own process under Xvfb. It registers
// by object path and has no Activate method.
#include <map>

#include <nlohmann/json.hpp>

#include "common.h"
#include "pngfile.h"
#include "support/inproc.h"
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

// The application's own layout, root left out, by id.
std::map<std::int32_t, Node> ownLayout(const std::string& service, const std::string& menuPath) {
  RawClient client(world().bus.address());
  auto own = client.call(service, menuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!own.ok()) throw std::runtime_error("GetLayout: " + own.errorText);
  std::map<std::int32_t, Node> nodes;
  GVariant* root = g_variant_get_child_value(own.body.get(), 1);
  walk(root, nodes);
  gint32 rootID = 0;
  g_variant_get_child(root, 0, "i", &rootID);
  g_variant_unref(root);
  nodes.erase(rootID);
  return nodes;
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
  const auto expected = ownLayout(ready->unique, ready->menuPath);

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

// The same application through the agent's HTTP routes.
TEST(RealTrayApp, ThroughTheAgentsRoutes) {
  if (auto why = TrayApp::unavailable(); !why.empty()) GTEST_SKIP() << why;
  PlatformTree tree;
  Agent agent({.tree = &tree, .busAddress = world().bus.address(), .env = {{"SPDLOG_LEVEL", "debug"}}});
  RawStream arrivals(agent.port(), RawStream::get("/sni/events/new"));
  ASSERT_TRUE(agent.waitForLog("/sni/events/new request"));
  TrayApp app(world().bus.address(), tree.home());
  auto ready = app.waitReady();
  if (!ready && app.bindingsMissing()) GTEST_SKIP() << "the tray library is not installed: " << app.output();
  ASSERT_TRUE(ready) << app.output();
  const std::string sid = ready->sname();
  ASSERT_EQ(arrivals.waitLines(1, 30s),
            std::vector<std::string>{"{\"Name\":\"" + sid + "\",\"Created\":true,\"Destroy\":false}"});
  auto url = [&](const std::string& path, const std::string& more = "") {
    char* e = g_uri_escape_string(sid.c_str(), nullptr, FALSE);
    std::string out = agent.url(path + "?sid=" + e + more);
    g_free(e);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return get(agent.url("/sni/list")).body.find(sid) != std::string::npos; }, 30s));

  // The menu as the application's own GetLayout gives it.
  const auto expected = ownLayout(ready->unique, ready->menuPath);
  auto layout = get(url("/sni/menu_layout"));
  ASSERT_EQ(layout.status, 200) << layout.body;
  const auto entries = nlohmann::ordered_json::parse(layout.body);
  ASSERT_TRUE(entries.is_array());
  ASSERT_EQ(entries.size(), expected.size());
  std::map<std::string, std::int32_t> idOf;
  for (const auto& e : entries) {
    const auto id = e["Id"].get<std::int32_t>();
    ASSERT_EQ(expected.count(id), 1u) << e.dump();
    const Node& n = expected.at(id);
    EXPECT_EQ(e["Label"], n.label.empty() ? "菜单-" + std::to_string(id) : n.label);
    EXPECT_EQ(e["Enabled"], n.enabled) << e.dump();
    EXPECT_EQ(e["Visible"], n.visible) << e.dump();
    EXPECT_EQ(e["Children"].get<std::vector<std::int32_t>>(), n.children) << e.dump();
    idOf[e["Label"].get<std::string>()] = id;
  }

  // A click reaches the Gtk handler, in a submenu too.
  ASSERT_EQ(idOf.count("About"), 1u);
  EXPECT_EQ(get(url("/sni/click_menu", "&mid=" + std::to_string(idOf["About"]))).status, 200);
  EXPECT_TRUE(app.waitFor("CLICKED About\n")) << app.output();
  EXPECT_EQ(get(url("/sni/active")).status, 200);  // it has no Activate: unnoticed

  // Its theme icon, as PNG and as ICO, equal pixel for pixel to the file. The
  // file's alpha is 0 or 255, so the ICO's premultiplied copy loses nothing.
  TempDir icons;
  std::vector<std::string> rows;
  for (std::uint64_t y = 0; y < 22; ++y) {
    std::vector<std::uint64_t> px;
    for (std::uint64_t x = 0; x < 22; ++x)
      px.push_back((x + y) % 5 == 0 ? 0 : (x * 11) << 24 | (y * 11) << 16 | ((x * y) & 0xff) << 8 | 0xff);
    rows.push_back(packRow(px, 32));
  }
  const std::string file = makePng({22, 22, 6, 8, false, "", "", rows});
  writeFile(icons / "zel-test-icon.png", file);
  const std::string target = url("/sni/events/changed");
  RawStream changes(agent.port(), RawStream::get(target.substr(target.find("/sni/"))));
  ASSERT_TRUE(agent.waitForLog("/sni/events/changed request"));
  ASSERT_TRUE(app.command("theme " + icons.path()));
  ASSERT_TRUE(app.command("icon zel-test-icon"));
  ASSERT_TRUE(changes.waitFor("NewIcon\n", 30s)) << changes.raw();
  const auto want = readRgba(file);
  auto png = get(url("/sni/icon.png"));
  ASSERT_EQ(png.status, 200) << png.body;
  EXPECT_EQ(png.header("content-type"), "image/png");
  auto got = readRgba(png.body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pix, want->pix);
  auto ico = get(url("/sni/icon.ico"));
  ASSERT_EQ(ico.status, 200);
  auto parsed = readIco(ico.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->width, 22);
  auto inIco = readRgba(parsed->image);
  ASSERT_TRUE(inIco);
  EXPECT_EQ(inIco->pix, want->pix);

  // It quits: the arrival stream reports its departure.
  app.quit();
  const auto lines = arrivals.waitLines(2, 30s);
  ASSERT_EQ(lines.size(), 2u) << arrivals.raw();
  EXPECT_EQ(lines[1], "{\"Name\":\"" + sid + "\",\"Created\":false,\"Destroy\":true}");
}

}  // namespace
}  // namespace zel::testing
