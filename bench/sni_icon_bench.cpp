// Tray icon benchmark pieces:
//
//   sni_icon_bench item <bus address>
//       exports a tray item with one 256 × 256 IconPixmap image (a gradient with
//       varied alpha, as real icons have) and a small menu, prints "READY <unique
//       name>" and serves until its standard input closes;
//   sni_icon_bench parts <bus address> <unique name> [rounds]
//       times the parts of one /sni/icon.png request apart from HTTP: the bus
//       round trip that reads the item's properties, the choice and conversion of
//       the pixmap, and the PNG encoding (plus the ICO one), p50 and mean;
//   sni_icon_bench encode [rounds]
//       the PNG encoding of the same picture alone, without a bus: wall time and
//       the thread's CPU time per encoding (the latter is what a loaded machine
//       disturbs least).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bus/connection.h"
#include "bus_connect.h"
#include "core/log.h"
#include "sni/icon.h"
#include "sni/props.h"

using namespace zel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSide = 256;

using bench::connect;

std::string argbPixels() {
  std::string data;
  data.reserve(kSide * kSide * 4);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const int a = (x + y) / 2;  // 0 … 255 across the picture
      data += static_cast<char>(a);
      data += static_cast<char>(x * a / 255);
      data += static_cast<char>(y * a / 255);
      data += static_cast<char>((x ^ y) * a / 255);
    }
  return data;
}

bus::Variant iconPixmap() {
  const std::string data = argbPixels();
  GVariant* ay = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
  GVariant* entry = g_variant_new("(ii@ay)", kSide, kSide, ay);
  return bus::Variant::take(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1));
}

int item(const std::string& address) {
  auto conn = connect(address);
  auto props = std::make_shared<bus::PropertySet>(
      "org.kde.StatusNotifierItem",
      std::vector<bus::Property>{{"Id", "s", bus::string("bench")},
                                 {"Title", "s", bus::string("Bench")},
                                 {"IconName", "s", bus::string("")},
                                 {"IconPixmap", "a(iiay)", iconPixmap()},
                                 {"Menu", "o", bus::objectPath("/MenuBar")}});
  if (auto r = conn->exportProperties("/StatusNotifierItem", props); !r) {
    std::fprintf(stderr, "export: %s\n", r.error().c_str());
    return 1;
  }
  bus::Interface menu{"com.canonical.dbusmenu",
                      {{"GetLayout", "iias", "u(ia{sv}av)", [](const bus::MethodCall&) -> bus::MethodResult {
                          return bus::Variant::take(
                              g_variant_new_parsed("(uint32 1, (0, @a{sv} {}, [<(1, {'label': <'Open'>}, @av [])>]))"));
                        }}}};
  if (auto r = conn->exportInterface("/MenuBar", std::move(menu)); !r) {
    std::fprintf(stderr, "export: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("READY %s\n", conn->uniqueName().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

struct Timing {
  std::vector<double> ms;
  void add(Clock::time_point from) {
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
  }
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("%-44s p50 %8.3f ms   mean %8.3f ms\n", what, ms[ms.size() / 2], sum / ms.size());
  }
};

int parts(const std::string& address, const std::string& unique, int rounds) {
  auto conn = connect(address);
  const bus::RemoteObject obj{conn.get(), unique, "/StatusNotifierItem"};
  Timing bus, convert, png, ico, whole;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    auto all = obj.getAllProperties("org.kde.StatusNotifierItem");
    if (!all) {
      std::fprintf(stderr, "GetAll: %s\n", all.error().text().c_str());
      return 1;
    }
    bus.add(t);

    t = Clock::now();
    const auto props = sni::propMap(*all);
    const auto pixmap = sni::getIconPixmapDBusProp(props, "IconPixmap");
    auto img = sni::saveIconPixmapToTemp(pixmap->width, pixmap->height, pixmap->data);
    convert.add(t);

    t = Clock::now();
    auto file = sni::encodeIcon(*img, "png");
    png.add(t);
    if (!file) return 1;

    t = Clock::now();
    auto icoFile = sni::encodeIcon(*img, "ico");
    ico.add(t);

    t = Clock::now();
    auto fetched = sni::fetchIconData(*conn, unique, "/StatusNotifierItem", "png");
    whole.add(t);
    if (!fetched || *fetched != *file) return 1;
  }
  std::printf("%d rounds, 256x256 IconPixmap with varied alpha, PNG of %zu bytes\n", rounds,
              sni::fetchIconData(*conn, unique, "/StatusNotifierItem", "png")->size());
  bus.print("bus round trip (GetAll, 256 KiB pixmap)");
  convert.print("pixmap choice and ARGB to RGBA");
  png.print("PNG encoding");
  ico.print("ICO encoding (copy + PNG + header)");
  whole.print("IconData as the route calls it");
  return 0;
}

double threadCPUms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A typical icon: an opaque disc with a soft edge on a transparent square, in
// three flat colours.
std::string discPixels() {
  std::string data;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const double r = std::hypot(x - 128.0, y - 128.0);
      const int a = r < 100 ? 255 : r < 101 ? static_cast<int>((101 - r) * 255) : 0;
      const int red = r < 60 ? 30 : 200, blue = y > 128 ? 250 : 40;
      for (int v : {a, red * a / 255, 120 * a / 255, blue * a / 255}) data += static_cast<char>(v);
    }
  return data;
}

int encode(int rounds) {
  for (const auto& [what, pixels] : {std::pair{"gradient, every pixel distinct", argbPixels()},
                                     std::pair{"disc in flat colours", discPixels()}}) {
    const auto img = sni::saveIconPixmapToTemp(kSide, kSide, pixels);
    Timing wall, cpu;
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
      const auto t = Clock::now();
      const double c = threadCPUms();
      bytes = sni::encodeIcon(*img, "png")->size();
      cpu.ms.push_back(threadCPUms() - c);
      wall.add(t);
    }
    std::printf("256x256 %s: %d rounds, PNG of %zu bytes\n", what, rounds, bytes);
    wall.print("  PNG encoding, wall time");
    cpu.print("  PNG encoding, CPU time of the thread");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::init();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "item" && argc == 3) return item(argv[2]);
  if (mode == "encode") return encode(argc > 2 ? std::atoi(argv[2]) : 500);
  if (mode == "parts" && argc >= 4) return parts(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 200);
  std::fprintf(stderr, "usage: sni_icon_bench item <bus address> | parts <bus address> <unique name> [rounds] | encode [rounds]\n");
  return 2;
}
