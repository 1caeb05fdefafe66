// The /sni/ routes of the built agent over real HTTP, against items of "other
// processes" on the agent's session bus: the list, menus, clicks, activation, the
// proxy cache and its keys, and the icons as static files.
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.h"
#include "core/quote.h"
#include "http/content.h"
#include "pngfile.h"
#include "support/inproc.h"

namespace zel::testing {
namespace {

// Interface name under which the fake items are told to refuse or answer `GetAll`, the call
// through which the agent reads an item's properties.
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

// An item's GetAll reply with one IconPixmap image of w × h pixels whose ARGB
// bytes come from pixel(x, y), and other properties in text form.
bus::Variant pixmapProps(int w, int h, const std::function<std::uint32_t(int, int)>& pixel,
                         const std::string& others = "") {
  // Each ARGB pixel goes out big-endian, alpha first: 0xff102030 becomes the bytes ff 10 20 30,
  // row after row, w × h × 4 bytes in all.
  std::string data;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = pixel(x, y);
      for (int s = 24; s >= 0; s -= 8) data += static_cast<char>((v >> s) & 0xff);
    }
  GVariant* ay = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
  // One `(iiay)` image of width, height and bytes; the floating references of `ay`, `entry` and
  // `list` are each taken over by the container built next.
  GVariant* entry = g_variant_new("(ii@ay)", w, h, ay);
  GVariant* list = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "IconPixmap", list);
  // The extra properties are parsed into an `a{sv}` and copied pair by pair after `IconPixmap`;
  // `g_variant_iter_next` hands back a reference to each value that the builder does not take,
  // hence the unref.
  if (!others.empty()) {
    bus::Variant more = FakeItem::parsed(others);
    GVariantIter it;
    g_variant_iter_init(&it, more.get());
    const gchar* k;
    GVariant* v;
    while (g_variant_iter_next(&it, "{&sv}", &k, &v)) {
      g_variant_builder_add(&b, "{sv}", k, v);
      g_variant_unref(v);
    }
  }
  // `GetAll` replies with a one-element tuple, so the dictionary is wrapped before it is handed to
  // `FakeItem::answer`.
  return bus::Variant::take(g_variant_new("(@a{sv})", g_variant_builder_end(&b)));
}

// With no reserved characters allowed, `g_uri_escape_string` percent-encodes everything outside
// the unreserved set, so the `@` and `/` of `name@/path` keys reach the agent as one query value.
std::string q(const std::string& s) {
  char* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// Members are built in declaration order: the agent needs `tree` to exist already, and `item`
// joins the bus only after the agent is up.
class Routes : public ::testing::Test {
 protected:
  // The key is the only query parameter; callers append further parameters as `&name=value`.
  std::string url(const std::string& path, const std::string& sid) { return agent.url(path + "?sid=" + q(sid)); }
  bool logged(const std::string& text) { return agent.waitForLog(text, std::chrono::seconds(10)); }

  PlatformTree tree;
  Agent agent{{.tree = &tree, .busAddress = world().bus.address(), .env = {{"SPDLOG_LEVEL", "debug"}}}};
  FakeItem item;
};

TEST_F(Routes, ListTitleMenuClicksAndActivation) {
  auto list = get(agent.url("/sni/list"));
  EXPECT_EQ(list.status, 200);
  // Before any registration the list is an empty JSON array with a trailing newline, yet it is
  // served as plain text.
  EXPECT_EQ(list.body, "[]\n");
  EXPECT_EQ(list.header("content-type"), "text/plain; charset=utf-8");

  item.item("/tray/x", "{'Menu': <objectpath '/tray/x/Menu'>, 'Title': <'Not sent'>}");
  // Revision 3, root 0 with entries 1 and 2; entry 2 is disabled and has entry 3, which has no
  // label, is checked and is hidden.
  item.menu("/tray/x/Menu",
            "(uint32 3, (0, @a{sv} {}, [<(1, {'label': <'Open <b>'>}, @av [])>, "
            "<(2, {'label': <'More'>, 'enabled': <false>}, [<(3, {'checked': <true>, 'visible': <false>}, @av [])>])>]))");
  // Registered by object path, so the agent's key is `unique-name@/tray/x`.
  ASSERT_TRUE(item.registerWith("/tray/x").ok());
  const std::string sid = item.name() + "@/tray/x";
  // Registration reaches the agent asynchronously, so the list is polled until the key shows up.
  ASSERT_TRUE(eventually([&] { return get(agent.url("/sni/list")).body == "[\"" + sid + "\"]\n"; }));
  EXPECT_EQ(post(agent.url("/sni/list")).body, "[\"" + sid + "\"]\n");

  auto title = get(url("/sni/title", sid));
  EXPECT_EQ(title.status, 200);
  // The item does have a title, but the route answers an empty JSON string and logs why.
  EXPECT_EQ(title.body, "\"\"\n");
  EXPECT_EQ(title.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(logged("/sni/title will return empty string due to workaround: sid=" + quote(sid)));

  auto layout = get(url("/sni/menu_layout", sid));
  EXPECT_EQ(layout.status, 200);
  EXPECT_EQ(layout.header("content-type"), "text/plain; charset=utf-8");
  auto entries = nlohmann::ordered_json::parse(layout.body);
  ASSERT_TRUE(entries.is_array()) << layout.body;
  std::map<int, std::string> byId;
  for (const auto& e : entries) byId[e["Id"].get<int>()] = e.dump();
  EXPECT_EQ(byId.size(), 3u);
  EXPECT_NE(layout.body.find("\"Label\":\"Open \\u003cb\\u003e\""), std::string::npos) << layout.body;
  // Keys keep this order and `ordered_json::dump` keeps it too, so the text compares exactly;
  // properties an entry lacks read as checked false and visible true.
  EXPECT_EQ(byId[2], R"({"Id":2,"Label":"More","Enabled":false,"Checked":false,"Visible":true,"Children":[3]})");
  // An entry without a label gets "菜单-" followed by its id.
  EXPECT_EQ(byId[3], R"({"Id":3,"Label":"菜单-3","Enabled":true,"Checked":true,"Visible":false,"Children":[]})");
  EXPECT_TRUE(logged("/sni/menu_layout success: sid=" + quote(sid)));

  // mid by the integer parameter rule; any id is sent, known or not.
  struct Click {
    std::string mid;
    std::int32_t id;
  } clicks[] = {{"abc", 0}, {"0x10", 16}, {"010", 8}, {"-7", -7}, {"99999999999", 2147483647},
                {"-99999999999", -2147483647 - 1}, {"", 0}, {"1_000", 1000}};
  // Each mid maps as traced: "abc" → 0, "0x10" → 16, "010" → 8 (octal), "99999999999" clamps to
  // 2147483647, a missing parameter → 0, "1_000" → 1000; every value is still sent as an `Event`
  // and answered with 200 and an empty body.
  for (const auto& c : clicks) {
    auto r = get(url("/sni/click_menu", sid) + (c.mid.empty() ? "" : "&mid=" + c.mid));
    EXPECT_EQ(r.status, 200) << c.mid;
    EXPECT_EQ(r.body, "") << c.mid;
    RecordedCall call;
    ASSERT_TRUE(item.waitCall("Event", call)) << c.mid;
    EXPECT_EQ(call.path, "/tray/x/Menu");
    EXPECT_EQ(call.args.type(), "(isvu)");
    // Only the id, the first of the `(isvu)` arguments, is checked.
    EXPECT_EQ(bus::asInt(bus::child(call.args, 0)), c.id) << c.mid;
    EXPECT_TRUE(logged(fmt::format("/sni/click_menu dispatch: sid={} mid={}", quote(sid), c.id))) << c.mid;
  }

  auto active = http("PUT", url("/sni/active", sid));
  EXPECT_EQ(active.status, 200);
  RecordedCall activate;
  ASSERT_TRUE(item.waitCall("Activate", activate));
  EXPECT_EQ(activate.path, "/tray/x");
  // `Activate` receives the coordinates (1, 1), and a PUT is served like a GET.
  EXPECT_EQ(activate.args.print(), "(1, 1)");
  EXPECT_TRUE(logged("/sni/active success: sid=" + quote(sid)));
  // Activation that the item refuses is not reported.
  item.refuse("/tray/x", "org.kde.StatusNotifierItem", "Activate", "org.zel.Error.No");
  // The item answers `Activate` with an error, yet the route still replies 200.
  EXPECT_EQ(get(url("/sni/active", sid)).status, 200);

  // A menu of only its root: null.
  FakeItem bare;
  // The key is the bare name with no path, and the item has no `Menu` property, yet the layout is
  // read from `/MenuBar`.
  bare.item("/StatusNotifierItem", "@a{sv} {}");
  bare.menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, @av []))");
  auto none = get(url("/sni/menu_layout", bare.name()));
  EXPECT_EQ(none.status, 200);
  // A root with no children yields JSON `null`, not an empty array.
  EXPECT_EQ(none.body, "null\n");
  for (const char* line : {"/sni/list request: method=GET remote=127.0.0.1:", "/sni/list request: method=POST",
                           "/sni/active request: method=PUT"})
    EXPECT_TRUE(logged(line)) << line;
}

TEST_F(Routes, TheProxyCache) {
  item.item("/StatusNotifierItem", "{'IconName': <'zel-none'>}");
  item.menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, [<(1, {'label': <'First'>}, @av [])>]))");
  const std::string name = item.name();

  // A failed lookup stores nothing: the next request tries again.
  item.refuse("/StatusNotifierItem", kProps, "GetAll", "org.zel.Error.NotYet");
  // Both requests fail, and the count of 2 shows the second one queried again instead of reusing a
  // stored failure.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get(url("/sni/title", name)).status, 502);
  EXPECT_TRUE(logged("Got SNI failed: sname=" + quote(name) + " err=refused"));
  EXPECT_TRUE(logged("/sni/title Can't find SNI sid=" + quote(name)));
  EXPECT_EQ(item.callCount("GetAll"), 2u);
  item.item("/StatusNotifierItem", "{'IconName': <'zel-none'>}");
  EXPECT_EQ(get(url("/sni/title", name)).status, 200);
  // Building the proxy read the layout once; the title request caused that read.
  EXPECT_EQ(item.callCount("GetLayout"), 1u);

  // Later requests reuse the proxy: no more menu reads, and a changed menu is not seen.
  item.menu("/MenuBar", "(uint32 2, (0, @a{sv} {}, [<(1, {'label': <'Second'>}, @av [])>]))");
  // After the menu changes to revision 2, every route still answers 200 from the existing proxy.
  for (const char* route : {"/sni/title", "/sni/menu_layout", "/sni/active", "/sni/click_menu"})
    EXPECT_EQ(get(url(route, name)).status, 200) << route;
  // The cached layout still says "First" and the call count stays at 1, so no route reread the
  // menu.
  EXPECT_NE(get(url("/sni/menu_layout", name)).body.find("First"), std::string::npos);
  EXPECT_EQ(item.callCount("GetLayout"), 1u);
  // Another form of the same item is another key, with a proxy of its own.
  EXPECT_NE(get(url("/sni/menu_layout", name + "@/StatusNotifierItem")).body.find("Second"), std::string::npos);
  // Keys are compared as text: `name@/StatusNotifierItem` names the same object as `name`, but it
  // builds a second proxy, which reads the current menu ("Second").
  EXPECT_EQ(item.callCount("GetLayout"), 2u);
  EXPECT_NE(get(url("/sni/menu_layout", name)).body.find("First"), std::string::npos);
  // The icon is read anew every time.
  auto icon = get(url("/sni/icon.png", name));
  // `IconName` "zel-none" resolves to no icon: 502 with the error text as the body.
  EXPECT_EQ(icon.status, 502);
  EXPECT_EQ(icon.body, "not found icon zel-none\n");
  EXPECT_TRUE(logged("/sni/icon.png icon fetch failed: sid=" + quote(name) + " format=png err=not found icon zel-none"));
  item.item("/StatusNotifierItem", "@a{sv} {}");
  icon = get(url("/sni/icon.png", name));
  EXPECT_EQ(icon.status, 200);
  // With neither an icon name nor a pixmap, a 24-pixel-wide image is served, and properties are
  // read again on each icon request.
  EXPECT_EQ(readRgba(icon.body)->width, 24u);
  EXPECT_TRUE(logged(fmt::format("/sni/icon.png success: sid={} format=png bytes={}", quote(name), icon.body.size())));

  // An item that left keeps its proxy: the menu is still served, clicks and
  // activation fail unnoticed, the icon cannot be read.
  {
    // Held by pointer so the item can leave the bus in the middle of the block.
    auto leaving = std::make_unique<FakeItem>();
    leaving->item("/StatusNotifierItem", "@a{sv} {}");
    leaving->menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, [<(4, {'label': <'Kept'>}, @av [])>]))");
    const std::string sid = leaving->name();
    ASSERT_EQ(get(url("/sni/title", sid)).status, 200);
    leaving.reset();  // its connection closes: the name is gone from the bus
    auto kept = get(url("/sni/menu_layout", sid));
    EXPECT_EQ(kept.status, 200);
    EXPECT_NE(kept.body.find("Kept"), std::string::npos);
    EXPECT_EQ(get(url("/sni/active", sid)).status, 200);
    EXPECT_EQ(get(url("/sni/click_menu", sid) + "&mid=4").status, 200);
    EXPECT_EQ(get(url("/sni/title", sid)).status, 200);
    // The icon route reads properties again, finds the name gone and answers 502 with a text that
    // ends in a newline.
    auto lost = get(url("/sni/icon.png", sid));
    EXPECT_EQ(lost.status, 502);
    EXPECT_EQ(lost.body.rfind("获取Props失败 ", 0), 0u) << lost.body;
    EXPECT_EQ(lost.body.back(), '\n');
  }

  // Keys that reach no item: 502 with an empty body on every route, every time.
  const std::string odd[] = {"", "not a bus name", ":1.424242", "org.zel.Nobody", "@", "@@@",
                             name + "@not/a/path", name + "@/Nothing/Here", std::string(70000, 'a'),
                             std::string("\xff\xfe", 2), "a\nb"};
  // Empty keys, invalid bus names, an unknown unique name, a malformed or absent path, a
  // 70000-byte key, invalid UTF-8 and an embedded newline all fail the lookup: 502 with an empty
  // body, unlike the icon failures above, which carry text.
  for (const auto& sid : odd) {
    for (const char* route : {"/sni/active", "/sni/menu_layout", "/sni/click_menu", "/sni/title", "/sni/icon",
                              "/sni/icon.png", "/sni/icon.ico"}) {
      auto r = get(url(route, sid));
      EXPECT_EQ(r.status, 502) << route << " " << sid.substr(0, 40);
      EXPECT_EQ(r.body, "") << route;
    }
  }
  // With no `sid` parameter at all, the key is logged as an empty quoted string.
  auto noSid = get(agent.url("/sni/icon.ico"));
  EXPECT_EQ(noSid.status, 502);
  EXPECT_TRUE(logged("/sni/icon.ico can't find SNI sid=\"\""));
  EXPECT_TRUE(logged("/sni/click_menu Can't find SNI sid=\"\""));
  EXPECT_TRUE(logged("Got SNI failed: sname=\"\" err="));
  // None of the odd keys stopped the agent.
  EXPECT_TRUE(agent.running());
}

TEST_F(Routes, IconsAsStaticFiles) {
  item.menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, @av []))");
  // Red is x, green is y, blue is (x + y) & 0xff, alpha is opaque; pixel (200, 7) gives 200, 7,
  // 207, 255, as checked below.
  auto argb = [](int x, int y) { return 0xff000000u | static_cast<std::uint32_t>(x) << 16 | y << 8 | ((x + y) & 0xff); };
  item.answer("/StatusNotifierItem", kProps, "GetAll", pixmapProps(256, 256, argb));
  const std::string sid = item.name();
  // Taken before the first request, to bound the Last-Modified time of the file made for it.
  const auto before = std::time(nullptr);

  auto png = get(url("/sni/icon.png", sid));
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.header("content-type"), "image/png");
  EXPECT_EQ(png.header("content-length"), std::to_string(png.body.size()));
  EXPECT_EQ(png.header("accept-ranges"), "bytes");
  const auto modified = http::parseHTTPTime(png.header("last-modified"));
  ASSERT_TRUE(modified) << png.header("last-modified");
  EXPECT_GE(*modified, before);
  EXPECT_LE(*modified, std::time(nullptr));
  auto img = readRgba(png.body);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 256u);
  EXPECT_EQ(img->at(200, 7), (std::array<std::uint8_t, 4>{200, 7, 207, 255}));
  // Every pixel is opaque and the PNG served is colour type 2 (RGB) at depth 8.
  EXPECT_EQ(pngForm(png.body), std::make_pair(2, 8));

  // /sni/icon is PNG whatever else the query says; /sni/icon.ico an ICO.
  EXPECT_EQ(get(url("/sni/icon", sid) + "&format=ico").body, png.body);
  auto ico = get(url("/sni/icon.ico", sid));
  ASSERT_EQ(ico.status, 200);
  EXPECT_EQ(ico.header("content-type"), "image/vnd.microsoft.icon");
  // ICO header: reserved 0, type 1 (icon), one image.
  EXPECT_EQ(ico.body.substr(0, 6), std::string("\x00\x00\x01\x00\x01\x00", 6));
  auto parsed = readIco(ico.body);
  ASSERT_TRUE(parsed);
  // A width byte of 0 means 256 in an ICO directory, and the image stored inside is the PNG
  // itself.
  EXPECT_EQ(parsed->width, 0);
  EXPECT_EQ(parsed->image, png.body);

  // HEAD carries the same length and type as GET, with no body.
  auto head = http("HEAD", url("/sni/icon.png", sid));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(png.body.size()));
  EXPECT_EQ(head.header("content-type"), "image/png");

  const std::string size = std::to_string(png.body.size());
  // Cases worth noting: "0-,1-" asks for more than the whole file and gets it with 200; the file
  // has no tag, so any `If-Match` or `If-Range` tag fails to match, and an `If-None-Match` tag
  // that does not match makes `If-Modified-Since` count for nothing.
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    long status;
    std::string body;  // "*" = the whole file; "" may be an empty body
    std::string contentRange = "";
  } cases[] = {
      {"first bytes", {"Range: bytes=0-9"}, 206, png.body.substr(0, 10), "bytes 0-9/" + size},
      {"last bytes", {"Range: bytes=-4"}, 206, png.body.substr(png.body.size() - 4),
       fmt::format("bytes {}-{}/{}", png.body.size() - 4, png.body.size() - 1, size)},
      {"to the end", {"Range: bytes=100-"}, 206, png.body.substr(100)},
      {"an end past the end", {"Range: bytes=5-99999999"}, 206, png.body.substr(5)},
      {"malformed", {"Range: bytes=abc"}, 416, "invalid range\n"},
      {"reversed", {"Range: bytes=9-0"}, 416, "invalid range\n"},
      {"another unit", {"Range: pages=1-2"}, 416, "invalid range\n"},
      {"past the end", {"Range: bytes=" + size + "-"}, 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {"more than the whole", {"Range: bytes=0-,1-"}, 200, "*"},
      {"modified since a past date", {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}, 200, "*"},
      {"not modified since a later date", {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 304, ""},
      {"unmodified since a past date", {"If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}, 412, ""},
      {"unmodified since a later date", {"If-Unmodified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 200, "*"},
      {"an unreadable date is no condition", {"If-Modified-Since: tomorrow"}, 200, "*"},
      {"If-None-Match *", {"If-None-Match: *"}, 304, ""},
      {"If-None-Match of a tag", {"If-None-Match: \"v1\"", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 200,
       "*"},
      {"If-Match of a tag", {"If-Match: \"v1\""}, 412, ""},
      {"If-Match *", {"If-Match: *"}, 200, "*"},
      {"If-Range of an old date", {"Range: bytes=0-9", "If-Range: Sat, 01 Jan 2000 00:00:00 GMT"}, 200, "*"},
      {"If-Range of a tag", {"Range: bytes=0-9", "If-Range: \"v1\""}, 200, "*"},
  };
  for (const auto& c : cases) {
    auto r = http("GET", url("/sni/icon.png", sid), "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    // "*" stands for the whole PNG response read above.
    EXPECT_EQ(r.body, c.body == "*" ? png.body : c.body) << c.what;
    if (!c.contentRange.empty()) {
      EXPECT_EQ(r.header("content-range"), c.contentRange) << c.what;
    }
    // A 304 keeps Last-Modified but sends no Content-Type.
    if (c.status == 304) {
      EXPECT_FALSE(r.has("content-type")) << c.what;
      EXPECT_TRUE(r.has("last-modified")) << c.what;
    }
    if (c.status == 416) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.what;
    }
  }

  // Several ranges: one multipart/byteranges body.
  auto multi = http("GET", url("/sni/icon.ico", sid), "", {"Range: bytes=0-5,-2"});
  // Two ranges over the ICO give one `multipart/byteranges` response with status 206.
  ASSERT_EQ(multi.status, 206);
  const std::string type = multi.header("content-type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string isize = std::to_string(ico.body.size());
  // Each part is a boundary line, Content-Range and Content-Type, a blank line and the bytes; for
  // an ICO of N bytes the second part is "bytes N-2-N-1/N", and the body closes with the boundary
  // followed by "--".
  EXPECT_EQ(multi.body, "--" + boundary + "\r\nContent-Range: bytes 0-5/" + isize +
                            "\r\nContent-Type: image/vnd.microsoft.icon\r\n\r\n" + ico.body.substr(0, 6) + "\r\n--" +
                            boundary + "\r\nContent-Range: " +
                            fmt::format("bytes {}-{}/{}", ico.body.size() - 2, ico.body.size() - 1, isize) +
                            "\r\nContent-Type: image/vnd.microsoft.icon\r\n\r\n" + ico.body.substr(ico.body.size() - 2) +
                            "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(multi.header("content-length"), std::to_string(multi.body.size()));
}

TEST_F(Routes, IconFilesFromTheAgentsHome) {
  // The fifth candidate: $HOME/.local/share/icons/<name>.png of the agent.
  item.menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, @av []))");
  item.item("/StatusNotifierItem", "{'IconName': <'zel-home-icon'>}");
  ::mkdir((tree.home() + "/.local").c_str(), 0755);
  ::mkdir((tree.home() + "/.local/share").c_str(), 0755);
  ::mkdir((tree.home() + "/.local/share/icons").c_str(), 0755);
  // A 2 × 2 grey-and-alpha image, 8 bits each: row 0 holds (0x10, 0x80) and (0x20, 0xff), row 1 is
  // fully transparent black.
  const std::string file = makePng({2, 2, 4, 8, false, "", "", {std::string("\x10\x80\x20\xff", 4), std::string(4, '\0')}});
  writeFile(tree.home() + "/.local/share/icons/zel-home-icon.png", file);
  auto png = get(url("/sni/icon.png", item.name()));
  ASSERT_EQ(png.status, 200) << png.body;
  EXPECT_EQ(pngForm(png.body), std::make_pair(4, 8));  // grey and alpha, as the file had it
  // Compared after decoding, so only the pixels must match, not the bytes of the files.
  EXPECT_EQ(readRgba(png.body)->pix, readRgba(file)->pix);
  // Candidates for a directory or a FIFO named by the item: an error, never a hang.
  const std::string fifo = tree.home() + "/icon.fifo";
  // Opening a FIFO for reading blocks until a writer appears, so the route must reject anything
  // that is not a regular file before reading it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  item.item("/StatusNotifierItem", "{'IconName': <'" + fifo + "'>}");
  auto r = get(url("/sni/icon.ico", item.name()));
  EXPECT_EQ(r.status, 502);
  // The icon name is an absolute path, and the error names the path it refused.
  EXPECT_EQ(r.body, "read " + fifo + ": not a regular file\n");
}

// The match rules that the agent's bus connections (tray and IBus side) hold
// together, from the bus's own statistics; -1 when they cannot be read.
long agentMatchRules(RawClient& c, pid_t agent) {
  constexpr const char* kBus = "org.freedesktop.DBus";
  // The agent's connections are found by pid among every connection name on the bus.
  auto names = c.call(kBus, "/org/freedesktop/DBus", kBus, "ListNames");
  if (!names.ok()) return -1;
  const auto all = bus::asStrings(bus::child(names.body, 0));
  if (!all) return -1;
  long sum = 0;
  bool found = false;
  for (const auto& n : *all) {
    // Only unique names are counted; well-known names are aliases of them and would count the same
    // rules twice.
    if (n.empty() || n[0] != ':') continue;
    auto pid = c.call(kBus, "/org/freedesktop/DBus", kBus, "GetConnectionUnixProcessID", g_variant_new("(s)", n.c_str()));
    if (!pid.ok() || g_variant_get_uint32(bus::child(pid.body, 0).get()) != static_cast<guint32>(agent)) continue;
    // The `Debug.Stats` interface is optional in a bus daemon; without it the count is -1.
    auto stats = c.call(kBus, "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats",
                        g_variant_new("(s)", n.c_str()));
    if (!stats.ok()) return -1;
    guint32 rules = 0;
    if (!g_variant_lookup(bus::child(stats.body, 0).get(), "MatchRules", "u", &rules)) return -1;
    sum += rules;
    found = true;
  }
  // -1 also when no connection belongs to the agent, so callers skip their checks then.
  return found ? sum : -1;
}

TEST_F(Routes, EventStreams) {
  using namespace std::chrono_literals;
  // Opened while nothing happens: not a byte, not even the status line.
  RawStream first(agent.port(), RawStream::get("/sni/events/new"));
  RawStream second(agent.port(), RawStream::get("/sni/events/new"));
  // Nothing is sent at all, not even the status line, until the first event arrives.
  EXPECT_EQ(first.drain(300ms), "");

  item.item("/tray/e", "{'IconName': <'zel-none'>}");
  item.menu("/MenuBar", "(uint32 1, (0, @a{sv} {}, @av []))");
  ASSERT_TRUE(item.registerWith("/tray/e").ok());
  const std::string sid = item.name() + "@/tray/e";
  const std::string created = "{\"Name\":\"" + sid + "\",\"Created\":true,\"Destroy\":false}";
  // Each open stream receives the same arrival record.
  for (RawStream* s : {&first, &second}) {
    ASSERT_EQ(s->waitLines(1), std::vector<std::string>{created});
    EXPECT_EQ(s->head(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked");
    EXPECT_EQ(s->chunks().front(), created + "\n");  // one record, one chunk
  }

  // The item's own signals, one member name per line; nothing from other senders
  // or other interfaces.
  auto unknown = get(url("/sni/events/changed", "org.zel.NoSuchItem"));
  // An unknown item is refused before streaming starts: 502, empty body, not chunked.
  EXPECT_EQ(unknown.status, 502);
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(unknown.header("transfer-encoding"), "");
  EXPECT_TRUE(logged("/sni/events/changed Can't find SNI sid=" + quote("org.zel.NoSuchItem")));

  // A separate connection, used both to read bus statistics and to send a signal from a foreign
  // sender.
  RawClient stranger(world().bus.address());
  const long before = agentMatchRules(stranger, agent.pid());
  // Held by pointer so the client can close the stream later in the test.
  auto changed = std::make_unique<RawStream>(agent.port(), RawStream::get("/sni/events/changed?sid=" + q(sid)));
  // Opening the stream should add exactly one match rule to the agent, checked only when the
  // statistics can be read.
  if (before >= 0) {
    ASSERT_TRUE(eventually([&] { return agentMatchRules(stranger, agent.pid()) == before + 1; }));
  }
  // Same path, interface and member as the item's own signal, but from another sender: it must not
  // appear.
  g_dbus_connection_emit_signal(stranger.get(), nullptr, "/tray/e", "org.kde.StatusNotifierItem", "NewIcon", nullptr,
                                nullptr);
  // Right sender, wrong interface: it must not appear either.
  item.emit("/tray/e", "org.zel.Other", "NewIcon");
  item.emit("/tray/e", "org.kde.StatusNotifierItem", "NewIcon");
  item.emit("/tray/e", "org.kde.StatusNotifierItem", "NewStatus", g_variant_new("(s)", "Active"));
  // Exactly the item's two signals, each as its bare member name; the `NewStatus` argument is not
  // printed.
  ASSERT_EQ(changed->waitLines(2), (std::vector<std::string>{"NewIcon", "NewStatus"}));
  EXPECT_EQ(changed->head(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked");

  // The client leaves: the agent drops the item's subscription at once.
  changed.reset();
  // Closing the client removes that match rule again, bringing the count back to its earlier
  // value.
  if (before >= 0) {
    EXPECT_TRUE(eventually([&] { return agentMatchRules(stranger, agent.pid()) == before; }));
  }

  // The item leaves the bus: every open arrival stream hears of it.
  const std::string name = item.name();
  {
    // A second item that registers and then leaves the bus when this scope ends.
    FakeItem other;
    other.item("/StatusNotifierItem", "{'IconName': <'zel-none'>}");
    ASSERT_TRUE(other.registerWith("/StatusNotifierItem").ok());
    const std::string osid = other.name() + "@/StatusNotifierItem";
    // The second record on each stream is this item's arrival.
    for (RawStream* s : {&first, &second})
      ASSERT_EQ(s->waitLines(2).back(), "{\"Name\":\"" + osid + "\",\"Created\":true,\"Destroy\":false}");
  }
  for (RawStream* s : {&first, &second}) {
    // The third record is its departure, sent to both streams.
    const auto lines = s->waitLines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("\"Created\":false,\"Destroy\":true"), std::string::npos) << lines[2];
  }
}

}  // namespace
}  // namespace zel::testing
