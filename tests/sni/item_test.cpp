// Item proxies against items of "other processes" on a real bus: properties and
// the menu read once, every odd layout shape, clicks and activation as the item
// receives them, and the item's signals as a queue and as a feed.
#include <atomic>
#include <ctime>

#include "common.h"

namespace zel::testing {
namespace {

constexpr const char* kItemIface = "org.kde.StatusNotifierItem";

// Serializes a whole entry, including every flag and its child ids, as one JSON string, so one
// comparison checks all of it.
std::string entryText(const api::DBusEntry& e) { return api::toJSON(e).dump(); }

// The layout as JSON lines in id order, as a reader would compare it.
std::string layoutText(const std::optional<std::vector<api::DBusEntry>>& layout) {
  // A missing layout prints as "null", while an empty list would print as "", so tests can tell
  // "no layout" apart from "no entries".
  if (!layout) return "null";
  std::string out;
  for (const auto& e : *layout) out += entryText(e) + "\n";
  return out;
}

// Text before the first '@' is the service and text up to the next '@' is the path. For example,
// ":1.42@/a@b@c" gives ":1.42" and "/a". With no '@' at all the path falls back to
// /StatusNotifierItem, but a trailing '@' gives an empty path.
TEST(ParseSName, Forms) {
  struct Case {
    std::string sname, service, path;
  } cases[] = {
      {":1.42", ":1.42", "/StatusNotifierItem"},
      {":1.42@/tray/item/x", ":1.42", "/tray/item/x"},
      {":1.42@/a@b", ":1.42", "/a"},
      {":1.42@/a@b@c", ":1.42", "/a"},
      {":1.42@", ":1.42", ""},
      {"", "", "/StatusNotifierItem"},
      {"@/x", "", "/x"},
  };
  // Each form is streamed into its own failure message, so a failing case names its input.
  for (const auto& c : cases) {
    auto got = sni::parseSName(c.sname);
    EXPECT_EQ(got.service, c.service) << c.sname;
    EXPECT_EQ(got.path, c.path) << c.sname;
  }
}

// Each test gets a fresh tray connection and a fake item on the bus. SetUp clears the shared SNI
// log so that logged() only sees lines written during this test.
class Item : public ::testing::Test {
 protected:
  void SetUp() override { world().sniLog->clear(); }
  // Returns the error text instead of failing, for tests where creation is expected to fail.
  std::expected<std::shared_ptr<sni::RemoteSNI>, std::string> proxy(const std::string& sname) {
    return sni::CreateRemoteSNI(*tray.conn, sname);
  }
  // Records a non-fatal failure and returns nullptr, so every caller follows it with ASSERT_TRUE
  // before using the pointer.
  std::shared_ptr<sni::RemoteSNI> mustProxy(const std::string& sname) {
    auto p = proxy(sname);
    if (!p) ADD_FAILURE() << sname << ": " << p.error();
    return p ? *p : nullptr;
  }
  bool logged(const std::string& text) { return world().sniLog->has(text); }

  Tray tray;
  FakeItem item;
};

// The proxy reads everything once when it is made: one GetAll for the item interface, then one
// GetLayout for the whole tree. Because the Menu property is an object path, the menu is looked up
// on the item's own service at that path.
TEST_F(Item, ReadsPropertiesAndTheWholeMenuOnce) {
  item.item("/tray/x", "{'Title': <'Weixin'>, 'Menu': <objectpath '/tray/x/Menu'>, 'Status': <'Active'>}");
  item.menu("/tray/x/Menu",
            "(uint32 7, (0, {'children-display': <'submenu'>}, ["
            "<(1, {'label': <'Open'>, 'visible': <true>}, @av [])>, "
            "<(2, {'label': <'More'>, 'enabled': <false>}, [<(3, {'label': <'Deep'>, 'checked': <true>}, @av [])>])>, "
            "<(4, {'type': <'separator'>, 'visible': <false>}, @av [])>]))");
  auto p = mustProxy(item.name() + "@/tray/x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title(), "Weixin");
  EXPECT_EQ(p->serviceName, item.name());
  EXPECT_EQ(p->itemPath, "/tray/x");
  EXPECT_EQ(p->menuService, item.name());
  EXPECT_EQ(p->menuPath, "/tray/x/Menu");
  EXPECT_EQ(p->menu.revision, 7u);
  // The nested entry 3 is flattened into the id-ordered list, and its parent 2 holds [3] in
  // Children. Missing 'enabled' and 'visible' default to true and missing 'checked' to false.
  // Entry 4 has no label, so it gets a default label carrying its id. Its 'type' is not part of
  // the entry.
  EXPECT_EQ(layoutText(p->MenuLayout()),
            "{\"Id\":1,\"Label\":\"Open\",\"Enabled\":true,\"Checked\":false,\"Visible\":true,\"Children\":[]}\n"
            "{\"Id\":2,\"Label\":\"More\",\"Enabled\":false,\"Checked\":false,\"Visible\":true,\"Children\":[3]}\n"
            "{\"Id\":3,\"Label\":\"Deep\",\"Enabled\":true,\"Checked\":true,\"Visible\":true,\"Children\":[]}\n"
            "{\"Id\":4,\"Label\":\"菜单-4\",\"Enabled\":true,\"Checked\":false,\"Visible\":false,\"Children\":[]}\n");
  // The root's record is kept, with the root's defaults, and never given out.
  EXPECT_EQ(entryText(p->menu.entries.at(0)),
            "{\"Id\":0,\"Label\":\"根菜单\",\"Enabled\":true,\"Checked\":false,\"Visible\":true,\"Children\":[]}");

  // GetLayout asks for parent 0 with depth -1 (the whole tree) and an empty property list (all
  // properties).
  RecordedCall getAll, getLayout;
  ASSERT_TRUE(item.waitCall("GetAll", getAll));
  EXPECT_EQ(getAll.args.print(), "('org.kde.StatusNotifierItem',)");
  ASSERT_TRUE(item.waitCall("GetLayout", getLayout));
  EXPECT_EQ(getLayout.args.type(), "(iias)");
  EXPECT_EQ(getLayout.args.print(), "(0, -1, [])");
  EXPECT_EQ(getLayout.path, "/tray/x/Menu");

  // The log counts five entries, the root plus four. Deeper child lists are logged with more
  // indentation.
  for (const char* line : {"开始获取SNI数据，服务名：", "成功获取SNI属性，共3个", "SNI属性解析结果：", "  标题：Weixin",
                           "调用GetLayout（严格匹配XML规范），菜单对象：", "成功获取DBusMenu，版本号=7，共5个菜单条目",
                           "解析父ID=0(int32)的子菜单，共3个条目", "    解析父ID=2(int32)的子菜单，共1个条目",
                           "  条目ID=2(int32)：标签=\"More\"，启用=false，勾选=false，子条目数=1", "警告：未找到属性checked"})
    EXPECT_TRUE(logged(line)) << line;
  EXPECT_TRUE(logged("  菜单：服务=" + item.name() + "，路径=/tray/x/Menu"));

  // A snapshot: later changes of the item's menu are not seen by this proxy.
  item.menu("/tray/x/Menu", "(uint32 8, (0, @a{sv} {}, @av []))");
  // The proxy still holds the four entries it read, although the item now serves revision 8 with
  // only a root. A new proxy sees just the root, and MenuLayout gives no value rather than an
  // empty list.
  EXPECT_EQ(p->MenuLayout()->size(), 4u);
  EXPECT_FALSE(mustProxy(item.name() + "@/tray/x")->MenuLayout());
}

TEST_F(Item, PropertyDefaultsAndWarnings) {
  // With no properties, Title is "" and the menu is looked up at /MenuBar on the item's own
  // service.
  item.item("/StatusNotifierItem", "@a{sv} {}");
  // Entry 6 sets toggle-state but Checked stays false, so only 'checked' drives it. Entry 7's
  // object-path label is taken as text. Entry 8's integer label and text 'enabled' fall back to
  // defaults, each with a warning.
  item.menu("/MenuBar",
            "(uint32 1, (0, {'label': <'Root'>}, ["
            "<(5, @a{sv} {}, @av [])>, "
            "<(6, {'enabled': <false>, 'toggle-state': <1>, 'toggle-type': <'checkmark'>}, @av [])>, "
            "<(7, {'label': <objectpath '/as/text'>, 'checked': <true>, 'visible': <false>}, @av [])>, "
            "<(8, {'label': <42>, 'enabled': <'yes'>}, @av [])>]))");
  auto p = mustProxy(item.name());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title(), "");
  EXPECT_EQ(p->menuPath, "/MenuBar");
  EXPECT_EQ(layoutText(p->MenuLayout()),
            "{\"Id\":5,\"Label\":\"菜单-5\",\"Enabled\":true,\"Checked\":false,\"Visible\":true,\"Children\":[]}\n"
            "{\"Id\":6,\"Label\":\"菜单-6\",\"Enabled\":false,\"Checked\":false,\"Visible\":true,\"Children\":[]}\n"
            "{\"Id\":7,\"Label\":\"/as/text\",\"Enabled\":true,\"Checked\":true,\"Visible\":false,\"Children\":[]}\n"
            "{\"Id\":8,\"Label\":\"菜单-8\",\"Enabled\":true,\"Checked\":false,\"Visible\":true,\"Children\":[]}\n");
  // The root's own properties are parsed and kept in the entries, even though MenuLayout never
  // lists the root.
  EXPECT_EQ(p->menu.entries.at(0).Label, "Root");
  EXPECT_TRUE(logged("警告：属性label类型不是字符串（i）"));
  EXPECT_TRUE(logged("警告：属性enabled类型不是布尔值（s）"));
  EXPECT_TRUE(logged("警告：未找到属性visible"));
}

TEST_F(Item, WhereTheMenuIsRead) {
  FakeItem menuHost;
  // The menu host takes a well-known name, so a Menu text can name it either by that name or by
  // its unique name.
  ASSERT_TRUE(menuHost.client()
                  .call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                        g_variant_new("(su)", "org.zel.MenuHost", 4u))
                  .ok());
  menuHost.menu("/Elsewhere", "(uint32 2, (0, @a{sv} {}, [<(1, {'label': <'Far'>}, @av [])>]))");
  item.menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, [<(1, {'label': <'Near'>}, @av [])>]))");
  struct Case {
    const char* what;
    std::string props;
    std::string label;  // of entry 1, or "" when no proxy can be made
    std::string warning = "";
  } cases[] = {
      {"no Menu property: /MenuBar of the item itself", "@a{sv} {}", "Near"},
      {"Menu as a text naming another service by its unique name",
       "{'Menu': <'" + menuHost.name() + ":/Elsewhere'>}", "Far"},
      {"Menu as a text naming another service by a well-known name", "{'Menu': <'org.zel.MenuHost:/Elsewhere'>}",
       "Far"},
      {"Menu as a text with a service and no path", "{'Menu': <'org.zel.MenuHost:'>}", ""},
      {"Menu naming an object that is not there", "{'Menu': <objectpath '/NoMenu'>}", ""},
      {"Menu of another type: warned, /MenuBar", "{'Menu': <5>}", "Near", "警告：属性Menu类型不是字符串（i）"},
  };
  // Each case replaces the item's properties and makes a new proxy. A service with no path, or an
  // object that is not there, makes GetLayout fail, and that fails the whole proxy with the
  // GetLayout error prefix. A Menu of another type only warns and falls back to /MenuBar.
  for (const auto& c : cases) {
    item.item("/StatusNotifierItem", c.props);
    auto p = proxy(item.name());
    if (c.label.empty()) {
      ASSERT_FALSE(p) << c.what;
      // rfind at position 0 checks that the error starts with the prefix, since the bus's own
      // error text follows it.
      EXPECT_EQ(p.error().rfind("GetLayout调用失败（格式不匹配）：", 0), 0u) << p.error();
      EXPECT_TRUE(logged("获取DBusMenu失败：GetLayout调用失败（格式不匹配）："));
      continue;
    }
    ASSERT_TRUE(p) << c.what << ": " << p.error();
    EXPECT_EQ((*p)->menu.entries.at(1).Label, c.label) << c.what;
    if (!c.warning.empty()) {
      EXPECT_TRUE(logged(c.warning)) << c.what;
    }
  }
  // Clicks go where the menu was read.
  item.item("/StatusNotifierItem", cases[1].props);
  auto far = mustProxy(item.name());
  ASSERT_TRUE(far);
  // The Event goes to the host's /Elsewhere and not to the item, because the proxy clicks at the
  // menu service and path it stored.
  far->MenuClicked(1);
  RecordedCall click;
  ASSERT_TRUE(menuHost.waitCall("Event", click));
  EXPECT_EQ(click.path, "/Elsewhere");
}

// The reply must be a pair with a uint32 revision first, or creation fails with a "does not match"
// error. The root may have an int32 or int64 id, but not a text or uint32 id. Children may be
// variants or bare structures, but not a text or a dictionary. Root properties of another type
// only give the root's defaults.
TEST_F(Item, LayoutShapes) {
  item.item("/StatusNotifierItem", "@a{sv} {}");
  struct Case {
    const char* what;
    std::string reply;
    std::string error;  // "" = a proxy, whose entries are counted
    std::size_t entries = 0;
  } cases[] = {
      {"only a root", "(uint32 1, (0, @a{sv} {}, @av []))", "", 1},
      {"int64 root id", "(uint32 1, (int64 3, @a{sv} {}, [<(4, @a{sv} {}, @av [])>]))", "", 2},
      {"root properties of another type: root defaults", "(uint32 1, (0, 'x', [<(1, @a{sv} {}, @av [])>]))", "", 2},
      {"children as a plain list of structures", "(uint32 1, (0, @a{sv} {}, [(1, {'label': <'A'>}, @av [])]))", "", 2},
      {"no revision", "('x',)", "GetLayout调用失败（格式不匹配）：reply of type (s) does not match (u(ia{sv}av))"},
      {"signed revision", "(1, (0, @a{sv} {}, @av []))",
       "GetLayout调用失败（格式不匹配）：reply of type (i(ia{sv}av)) does not match (u(ia{sv}av))"},
      {"three values", "(uint32 1, (0, @a{sv} {}, @av []), 5)",
       "GetLayout调用失败（格式不匹配）：reply of type (u(ia{sv}av)i) does not match (u(ia{sv}av))"},
      {"root of two members", "(uint32 1, (0, @a{sv} {}))", "布局结构格式无效（需(ia{sv}av)），实际类型：(ia{sv})，长度：2"},
      {"root no structure", "(uint32 1, 'flat')", "布局结构格式无效（需(ia{sv}av)），实际类型：s，长度：0"},
      {"root id a text", "(uint32 1, ('0', @a{sv} {}, @av []))", "根ID格式无效（需int32），实际类型：s，值：0"},
      {"root id unsigned", "(uint32 1, (uint32 3, @a{sv} {}, @av []))", "根ID格式无效（需int32），实际类型：u，值：3"},
      {"children a text", "(uint32 1, (0, @a{sv} {}, 'kids'))", "子菜单格式无效：不支持的子菜单格式：s"},
      {"children a dictionary", "(uint32 1, (0, @a{sv} {}, @a{sv} {}))", "子菜单格式无效：不支持的子菜单格式：a{sv}"},
  };
  for (const auto& c : cases) {
    item.menu("/MenuBar", c.reply);
    auto p = proxy(item.name());
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.what << ": " << p.error();
      // The entry count includes the root, so a reply with only a root counts 1.
      EXPECT_EQ((*p)->menu.entries.size(), c.entries) << c.what;
      // A menu holding only the root gives MenuLayout no value.
      if (c.entries == 1) {
        EXPECT_FALSE((*p)->MenuLayout()) << c.what;
      }
    } else {
      ASSERT_FALSE(p) << c.what;
      EXPECT_EQ(p.error(), c.error) << c.what;
      // Every failure is also logged, with one fixed prefix followed by the same error text.
      EXPECT_TRUE(logged("获取DBusMenu失败：" + c.error)) << c.what;
    }
  }
  // A refused GetLayout fails with the same prefix as a malformed reply.
  item.refuse("/MenuBar", "com.canonical.dbusmenu", "GetLayout", "org.zel.Error.NoLayout");
  auto refused = proxy(item.name());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "GetLayout调用失败（格式不匹配）：refused");
}

// A child that is not a three-member structure, or whose id is not an integer, is dropped. A node
// with properties of the wrong type keeps default values. A node whose children are of the wrong
// type is kept, but its submenu is not parsed.
TEST_F(Item, MalformedNodesAreSkippedOrDefaulted) {
  item.item("/StatusNotifierItem", "@a{sv} {}");
  item.menu("/MenuBar",
            "(uint32 1, (0, @a{sv} {}, ["
            "<'junk'>, <(1, 2)>, <('x', @a{sv} {}, @av [])>, "
            "<(7, 'notprops', @av [])>, "
            "<(8, @a{sv} {}, 'notkids')>, "
            "<(9, @a{sv} {}, [<(10,)>, <(11, @a{sv} {}, @av [])>, <'loose'>])>]))");
  auto p = mustProxy(item.name());
  ASSERT_TRUE(p);
  EXPECT_EQ(layoutText(p->MenuLayout()),
            "{\"Id\":7,\"Label\":\"菜单-7\",\"Enabled\":true,\"Checked\":false,\"Visible\":true,\"Children\":[]}\n"
            "{\"Id\":8,\"Label\":\"菜单-8\",\"Enabled\":true,\"Checked\":false,\"Visible\":true,\"Children\":[]}\n"
            // 10 is listed although its node is skipped: the list only needs an id first.
            "{\"Id\":9,\"Label\":\"菜单-9\",\"Enabled\":true,\"Checked\":false,\"Visible\":true,\"Children\":[10,11]}\n"
            "{\"Id\":11,\"Label\":\"菜单-11\",\"Enabled\":true,\"Checked\":false,\"Visible\":true,\"Children\":[]}\n");
  // The logged count is the raw number of children, including the three that get skipped.
  for (const char* line : {"  解析父ID=0(int32)的子菜单，共6个条目", "    跳过无效条目：类型=s，长度=0",
                           "    跳过无效条目：类型=(ii)，长度=2", "    跳过ID无效条目：类型=s，值=x",
                           "    条目ID=7(int32)：属性格式无效（需a{sv}），实际类型：s",
                           "    条目ID=8(int32)：子条目格式无效，跳过子菜单解析：不支持的子菜单格式：s",
                           "    条目ID=9(int32)：标签=\"菜单-9\"，启用=true，勾选=false，子条目数=2",
                           "    解析父ID=9(int32)的子菜单，共3个条目", "      跳过无效条目：类型=(i)，长度=1"})
    EXPECT_TRUE(logged(line)) << line;
}

// Entries are keyed by id and written as the tree is walked depth first, so a later node replaces
// an earlier one with the same id. In the first case the nested 2 is written before the sibling 2,
// so the sibling wins. The second case is the reverse.
TEST_F(Item, DuplicateIdsKeepTheLaterNodeInDepthFirstOrder) {
  item.item("/StatusNotifierItem", "@a{sv} {}");
  struct Case {
    const char* what;
    std::string children;
    std::int32_t id;
    std::string label;
  } cases[] = {
      {"a sibling after a nested one", "[<(1, {'label': <'outer'>}, [<(2, {'label': <'nested'>}, @av [])>])>, <(2, {'label': <'sibling'>}, @av [])>]", 2, "sibling"},
      {"a nested one after a sibling", "[<(2, {'label': <'sibling'>}, @av [])>, <(1, {'label': <'outer'>}, [<(2, {'label': <'nested'>}, @av [])>])>]", 2, "nested"},
      {"a node that holds its own id", "[<(3, {'label': <'outer'>}, [<(3, {'label': <'inner'>}, @av [])>])>]", 3, "inner"},
      {"a child with the root's id hides under the root", "[<(0, {'label': <'imposter'>}, @av [])>, <(1, @a{sv} {}, @av [])>]", 0, "imposter"},
  };
  for (const auto& c : cases) {
    item.menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, " + c.children + "))");
    auto p = mustProxy(item.name());
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->menu.entries.at(c.id).Label, c.label) << c.what;
    const auto layout = p->MenuLayout();
    ASSERT_TRUE(layout) << c.what;
    // Id 0 is never listed, even when a child has overwritten the root's record.
    for (const auto& e : *layout) EXPECT_NE(e.Id, 0) << c.what;
  }
}

// A layout node (ia{sv}av) built directly, for menus too large to write as text.
GVariant* node(std::int32_t id, const std::string& label, std::vector<GVariant*> children) {
  // Passing the builders to g_variant_new with matching "a{sv}" and "av" formats ends them, so
  // they need no separate clear or end.
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  // "v" wraps each child as a variant, which gives the av shape a reader of GetLayout expects.
  for (GVariant* c : children) g_variant_builder_add(&kids, "v", c);
  return g_variant_new("(ia{sv}av)", id, &props, &kids);
}

TEST_F(Item, HugeAndDeepMenus) {
  item.item("/StatusNotifierItem", "@a{sv} {}");
  // 10,000 entries under the root, and a chain of 12 nested submenus.
  std::vector<GVariant*> flat;
  // Ids 1 to 10000 are plain leaves directly under the root.
  for (int i = 1; i <= 10000; ++i) flat.push_back(node(i, "entry " + std::to_string(i), {}));
  GVariant* chain = node(20012, "bottom", {});
  // The chain is built from the bottom up: 20012 is innermost, and each 200xx holds 200xx+1. So
  // 20000 hangs from the root and the chain has 13 nodes.
  for (int depth = 11; depth >= 0; --depth) chain = node(20000 + depth, "level", {chain});
  flat.push_back(chain);
  // "@(ia{sv}av)" lets the prebuilt root be passed in as a GVariant* next to revision 9.
  item.menu("/MenuBar", bus::Variant::take(g_variant_new("(u@(ia{sv}av))", 9u, node(0, "root", flat))));

  auto p = mustProxy(item.name());
  ASSERT_TRUE(p);
  auto layout = p->MenuLayout();
  ASSERT_TRUE(layout);
  // 10000 leaves plus 13 chain nodes are listed. The logged 10014 also counts the root.
  EXPECT_EQ(layout->size(), 10000u + 13u);
  EXPECT_EQ(p->menu.entries.at(9999).Label, "entry 9999");
  EXPECT_EQ(p->menu.entries.at(20011).Children, std::vector<std::int32_t>{20012});
  EXPECT_TRUE(logged("成功获取DBusMenu，版本号=9，共10014个菜单条目"));
}

TEST_F(Item, ItemsThatCannotBeRead) {
  // Registered, then gone before anyone asked for its properties.
  auto gone = std::make_unique<FakeItem>();
  // The item registers and then leaves the bus, so reading its properties through the host fails
  // and logs the property failure.
  ASSERT_TRUE(gone->registerWith("/StatusNotifierItem").ok());
  const std::string sname = gone->name() + "@/StatusNotifierItem";
  gone.reset();
  auto r = tray.host->GetProxy(sname);
  ASSERT_FALSE(r);
  EXPECT_TRUE(logged("获取SNI属性失败："));

  // A refused GetAll and a reply that is not a dictionary both fail creation.
  item.refuse("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll", "org.zel.Error.NoProps");
  EXPECT_FALSE(proxy(item.name()));
  item.answer("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll", "('not a dictionary',)");
  EXPECT_FALSE(proxy(item.name()));
  // An empty service, a relative path, a malformed bus name and a path with an empty segment are
  // each rejected before any menu is read.
  for (const char* sname : {"", "@/x", ":1.5@relative", "no..such..name", ":1.5@/a//b"})
    EXPECT_FALSE(proxy(sname)) << sname;
}

TEST_F(Item, ClicksAndActivationReachTheItem) {
  item.item("/tray/a", "{'Menu': <objectpath '/tray/a/Menu'>}");
  item.menu("/tray/a/Menu", "(uint32 1, (0, @a{sv} {}, [<(5, @a{sv} {}, @av [])>]))");
  auto p = mustProxy(item.name() + "@/tray/a");
  ASSERT_TRUE(p);

  // The id is sent as given, even when the menu has no such entry or the id is negative.
  for (std::int32_t id : {5, 999, -1}) {  // ids the menu lacks are sent all the same
    // The time is taken before the click, so the Event's timestamp, in seconds, must lie between
    // this and a minute later.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    p->MenuClicked(id);
    RecordedCall click;
    ASSERT_TRUE(item.waitCall("Event", click)) << id;
    EXPECT_EQ(click.path, "/tray/a/Menu");
    EXPECT_EQ(click.interface, "com.canonical.dbusmenu");
    // The Event carries the id, the text "clicked", a variant holding 0, and the timestamp.
    ASSERT_EQ(click.args.type(), "(isvu)");
    EXPECT_EQ(*bus::asInt(bus::child(click.args, 0)), id);
    EXPECT_EQ(*bus::asString(bus::child(click.args, 1)), "clicked");
    EXPECT_EQ(bus::child(click.args, 2).print(), "<0>");
    const auto stamp = static_cast<std::uint32_t>(*bus::asInt(bus::child(click.args, 3)));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 60);
    EXPECT_TRUE(logged("MENU " + std::to_string(id) + " is clicked!\n"));
  }
  // A successful click logs its reply result as "<nil>".
  EXPECT_TRUE(logged("R:<nil>"));

  p->Active();
  RecordedCall activate;
  ASSERT_TRUE(item.waitCall("Activate", activate));
  EXPECT_EQ(activate.path, "/tray/a");
  EXPECT_EQ(activate.interface, kItemIface);
  // Activate goes to the item's own path and interface, with coordinates 1 and 1.
  EXPECT_EQ(activate.args.print(), "(1, 1)");

  // Refusals are not reported.
  item.refuse("/tray/a/Menu", "com.canonical.dbusmenu", "Event", "org.zel.Error.NoClick");
  item.refuse("/tray/a", kItemIface, "Activate", "org.zel.Error.NoActivate");
  // The click's logged reply carries the refusal text, while the call itself returns normally.
  // Active also returns normally.
  p->MenuClicked(5);
  EXPECT_TRUE(logged("R:refused"));
  p->Active();
}

// The properties and menu read at creation stay usable after the item leaves the bus. Calls to the
// missing name only fail quietly.
TEST_F(Item, AProxyOutlivesItsItem) {
  auto gone = std::make_unique<FakeItem>();
  gone->item("/StatusNotifierItem", "{'Title': <'Old'>}");
  gone->menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, [<(1, @a{sv} {}, @av [])>]))");
  auto p = mustProxy(gone->name());
  ASSERT_TRUE(p);
  gone.reset();
  EXPECT_EQ(p->MenuLayout()->size(), 1u);
  EXPECT_EQ(p->Title(), "Old");
  // The log is cleared so the "R:" check matches only this click, whose reply is an error and not
  // "<nil>".
  world().sniLog->clear();
  p->MenuClicked(1);
  EXPECT_TRUE(logged("R:"));
  EXPECT_FALSE(logged("R:<nil>"));
  p->Active();
  // Icon data asked of a vanished item gives no value.
  EXPECT_FALSE(p->IconData("png"));
  Context ctx;
  auto q = p->Signal(ctx.cancel());
  ctx.end();
  // The queue still closes when its context ends, even though its sender no longer exists.
  EXPECT_FALSE(q->pop(20s).has_value());
  EXPECT_TRUE(q->closed());
}

// Every test here starts from a bare item with a root-only menu, which is enough to create a
// proxy.
class Signals : public Item {
 protected:
  void SetUp() override {
    Item::SetUp();
    item.item("/StatusNotifierItem", "@a{sv} {}");
    item.menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, @av []))");
    p = mustProxy(item.name());
    ASSERT_TRUE(p);
  }
  std::shared_ptr<sni::RemoteSNI> p;
  // A second sender that emits on the same interface, for checking that the queue filters by
  // sender.
  FakeItem stranger;
};

TEST_F(Signals, QueueGivesTheItemsOwnSignalsInOrderUntilTheContextEnds) {
  Context ctx;
  auto q = p->Signal(ctx.cancel());
  // The queue is handed out at once; its subscription is in place when the
  // item's own signals start to come through.
  ASSERT_TRUE(eventually([&] {
    item.emit("/StatusNotifierItem", kItemIface, "NewStatus", g_variant_new("(s)", "Active"));
    return q->pop(50ms).has_value();
  }));
  while (q->pop(300ms)) {
  }

  // Only the item's own signals on the item interface are queued, from any path. The queue yields
  // their member names in the order they were emitted.
  stranger.emit("/StatusNotifierItem", kItemIface, "NewIcon");          // another sender
  item.emit("/StatusNotifierItem", "org.zel.Other", "NewIcon");          // another interface
  item.emit("/StatusNotifierItem", kItemIface, "NewIcon");
  item.emit("/StatusNotifierItem", kItemIface, "NewToolTip");
  item.emit("/Elsewhere", kItemIface, "NewTitle");                        // any path of the item counts
  EXPECT_EQ(q->pop(20s).value_or("<none>"), "NewIcon");
  EXPECT_EQ(q->pop(20s).value_or("<none>"), "NewToolTip");
  EXPECT_EQ(q->pop(20s).value_or("<none>"), "NewTitle");

  // Ending the context closes the queue: pop gives nothing and closed() reports true.
  ctx.end();
  EXPECT_FALSE(q->pop(20s).has_value());
  EXPECT_TRUE(q->closed());
}

TEST_F(Signals, QueueClosesEvenWhenNothingCame) {
  Context ctx;
  auto q = p->Signal(ctx.cancel());
  ctx.end();
  EXPECT_FALSE(q->pop(20s).has_value());
  EXPECT_TRUE(q->closed());
}

TEST_F(Signals, FeedWakesAndTakesItsMatchRuleAlong) {
  // A standing rule for a sentinel: once it arrives, every earlier signal of the
  // same sender that some rule let through has arrived too.
  ASSERT_TRUE(tray.conn->addMatch("type='signal',interface='org.zel.Sentinel'"));
  // This plain subscriber only receives item signals while some match rule on the connection lets
  // them through, such as the one the feed adds.
  auto plain = tray.conn->subscribe(0, [](const bus::Signal& s) {
    return s.interface == kItemIface || s.interface == "org.zel.Sentinel";
  });
  auto nextRound = [&] {
    std::vector<std::string> seen;
    EXPECT_TRUE(tray.conn->getId());  // a RemoveMatch sent on the way is applied by now
    item.emit("/StatusNotifierItem", kItemIface, "NewIcon");
    item.emit("/StatusNotifierItem", "org.zel.Sentinel", "Done");
    while (auto s = plain.next(20s)) {
      if (s->member == "Done") break;
      seen.push_back(s->member);
    }
    return seen;
  };

  auto feed = p->Watch();
  std::atomic<int> wakes{0};
  feed->setWaker([&] { ++wakes; });
  // While the feed is alive, its rule lets NewIcon reach the connection, so the plain subscriber
  // sees it before the sentinel.
  EXPECT_EQ(nextRound(), std::vector<std::string>{"NewIcon"});
  std::vector<std::string> got;
  // drain hands over the member names gathered since the last drain. The waker runs when a signal
  // arrives.
  ASSERT_TRUE(eventually([&] {
    for (auto& n : feed->drain()) got.push_back(n);
    return !got.empty();
  }));
  EXPECT_EQ(got, std::vector<std::string>{"NewIcon"});
  EXPECT_GE(wakes.load(), 1);
  EXPECT_FALSE(feed->ended());

  // Dropping the feed removes its match rule, so in the next round NewIcon no longer reaches the
  // connection and only the sentinel arrives.
  feed.reset();
  EXPECT_EQ(nextRound(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zel::testing
