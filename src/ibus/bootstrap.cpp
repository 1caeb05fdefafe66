// NewIBusDaemon and its steps, in the order they run.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/quote.h"
#include "ibus/daemon.h"

namespace zel::ibus {

namespace {

// An unset variable and an empty one both read as "", so callers cannot tell them apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void printEnvInfo() {
  ZLOG(ibus, info, "=== Current Environment Info ===");
  const uid_t uid = ::getuid();
  // sysconf gives -1 when the platform sets no bound; 16384 bytes is then the buffer for the
  // passwd strings.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns an error number instead of setting errno. It leaves found null both on
  // error (rc nonzero) and when the uid has no entry (rc zero), and the branch below tells these
  // apart.
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (found) {
    ZLOG(ibus, info, "Current User: UID={}, GID={}, Username={}", pw.pw_uid, pw.pw_gid, pw.pw_name);
  } else {
    const std::string why = rc ? fmt::format("user: lookup userid {}: {}", uid, errnoText(rc))
                               : fmt::format("user: unknown userid {}", uid);
    ZLOG(ibus, warn, "Failed to get current user: {}", why);
  }
  ZLOG(ibus, info, "{}: {}", "DBUS_SESSION_BUS_ADDRESS", env("DBUS_SESSION_BUS_ADDRESS"));
  ZLOG(ibus, info, "{}: {}", "IBUS_ADDRESS", env("IBUS_ADDRESS"));
  ZLOG(ibus, info, "DISPLAY: {}", env("DISPLAY"));
  ZLOG(ibus, info, "===============================");
}

std::expected<void, std::string> stopExistingIBus() {
  ZLOG(ibus, info, "Stopping existing ibus-daemon");
  // pkill -f matches against the full command line. Exit status 0 means processes were signalled,
  // 1 means none matched, and anything else is an error.
  auto r = proc::run({"pkill", "-f", "ibus-daemon"}, proc::Options{.cwd = "", .setEnv = {}, .output = proc::Output::Combined});
  // r holds an error only when the command could not be run at all.
  if (!r) return std::unexpected(fmt::format("pkill failed: {}, output: {}", r.error(), ""));
  if (r->exited && r->code == 0) {
    ZLOG(ibus, info, "Existing ibus-daemon stopped: {}", r->out);
    return {};
  }
  if (r->exited && r->code == 1) {
    ZLOG(ibus, info, "No existing ibus-daemon process");
    return {};
  }
  // Exit codes other than 0 and 1, or death by a signal, fail the bootstrap.
  return std::unexpected(fmt::format("pkill failed: {}, output: {}", r->errorText(), r->out));
}

std::expected<std::string, std::string> getMachineID(const std::string& file) {
  ZLOG(ibus, debug, "Reading machine-id from {}", file);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("read machine-id: " + pathError("open", file, errno));
  std::string content;
  char buf[4096];
  // Reads to end of file and retries reads cut short by a signal; errno is saved before close can
  // overwrite it.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected("read machine-id: " + pathError("read", file, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Surrounding whitespace, such as a trailing newline, is stripped, so the id can go straight
  // into the address file name.
  return trimSpace(content);
}

// Creates dir and its missing parents with mode 0700; existing ones keep their mode.
std::expected<void, std::string> mkdirAll(const std::string& dir) {
  struct stat st{};
  // An existing path ends the recursion: a directory succeeds and anything else fails with
  // ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", dir, ENOTDIR));
  }
  const auto slash = dir.find_last_of('/');
  // Parents are made first, one level per call. slash > 0 stops at the root, so "/a" tries mkdir
  // on "/a" directly, and a relative name without a slash has no parent step.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else made it meanwhile: fine when it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", dir, err));
  }
  return {};
}

}  // namespace

Display parseDisplay(const char* value) {
  // A null pointer is treated like an unset variable.
  const std::string display = value ? value : "";
  ZLOG(ibus, debug, "Parsing DISPLAY: {}", display);
  if (display.empty()) {
    ZLOG(ibus, warn, "DISPLAY is empty, using default: host=unix, displayNumber=0");
    return {"unix", "0"};
  }
  Display d;
  std::string rest;
  const auto colon = display.find(':');
  // A colon at position 0 leaves host as unix and keeps the colon in rest. For example,
  // "localhost:10.0" gives host localhost and number 10, while ":1.0" gives unix and ":1".
  if (colon != std::string::npos && colon > 0) {
    d.host = display.substr(0, colon);
    rest = display.substr(colon + 1);
  } else {
    d.host = "unix";
    rest = display;
  }
  const auto dot = rest.find('.');
  // The part from the first dot on is dropped; a dot at position 0 keeps rest whole.
  d.number = dot != std::string::npos && dot > 0 ? rest.substr(0, dot) : rest;
  ZLOG(ibus, debug, "Parsed DISPLAY: host={}, displayNumber={}", d.host, d.number);
  return d;
}

std::string addressFileName(const std::string& machineID, const std::string& displayNumber) {
  std::string number = displayNumber;
  // Strips the colon that parseDisplay leaves on a local DISPLAY, so ":1" and "1" both give
  // <machineID>-unix-1.
  if (!number.empty() && number[0] == ':') number.erase(0, 1);
  return fmt::format("{}-unix-{}", machineID, number);
}

std::string durationText(std::int64_t ns) {
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negation is done in unsigned arithmetic, so INT64_MIN still gets its magnitude, which signed
  // negation could not hold.
  const std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  // v / 10^prec with the fraction's trailing zeros dropped.
  auto frac = [](std::uint64_t v, int prec) {
    std::uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    std::string s = std::to_string(v / p);
    if (const std::uint64_t f = v % p) {
      // The fraction is zero-padded to prec digits before trimming, so frac(1005, 3) gives 1.005
      // rather than 1.5, and frac(1500000, 6) gives 1.5.
      std::string fs = fmt::format("{:0{}}", f, prec);
      fs.erase(fs.find_last_not_of('0') + 1);
      s += "." + fs;
    }
    return s;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = frac(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = frac(u, 6) + "ms";
  } else {
    // Hours and minutes come from whole seconds, and the seconds part from u modulo one minute.
    // For example, 3723500000000 ns gives 1h2m3.5s, and 60000000000 ns gives 1m0s.
    const std::uint64_t secs = u / 1000000000;
    const std::uint64_t h = secs / 3600, m = secs / 60 % 60;
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    out += frac(u % 60000000000ULL, 9) + "s";
  }
  return neg ? "-" + out : out;
}

std::expected<void, std::string> IBusDaemon::createDBusConnection() {
  ZLOG(ibus, info, "Creating D-Bus SessionBus connection (direct, no dial)...");
  std::string address = env("DBUS_SESSION_BUS_ADDRESS");
  // When the variable is missing, the discovered address is written back into the environment, so
  // later reads of it agree.
  if (address.empty()) {
    auto found = bus::Connection::sessionAddress();
    if (!found) return std::unexpected("ConnectSessionBus failed: " + found.error().text());
    address = *found;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  auto c = bus::Connection::open(address);
  if (!c) return std::unexpected("ConnectSessionBus failed: " + c.error().text());
  // ibusAddress is read back from the environment, which holds an address by now whenever one was
  // found above; the unique name is only a fallback.
  ibusAddress = env("DBUS_SESSION_BUS_ADDRESS");
  if (ibusAddress.empty()) {
    const std::string unique = (*c)->uniqueName();
    if (unique.empty()) return std::unexpected(std::string("failed to get valid D-Bus address"));
    ibusAddress = unique;
    ZLOG(ibus, warn, "DBUS_SESSION_BUS_ADDRESS is empty, using connection unique name: {}", ibusAddress);
  }
  // conn is set only after every check has passed, so a failed call leaves the daemon without a
  // connection.
  conn = std::move(*c);
  ZLOG(ibus, info, "Direct SessionBus connection succeeded. Address: {}", ibusAddress);
  return {};
}

std::expected<void, std::string> IBusDaemon::verifyDBusConnection() {
  ZLOG(ibus, info, "Verifying D-Bus SessionBus connection...");
  // A round trip to the bus, which shows that the connection answers and not only that it opened.
  auto id = conn->getId();
  if (!id) return std::unexpected("DBus.GetId failed: " + id.error().text());
  ZLOG(ibus, info, "D-Bus connection verified. Bus ID: {}", *id);
  return {};
}

std::expected<void, std::string> IBusDaemon::initIBusBusDir() {
  ZLOG(ibus, info, "Initializing IBUS bus dir");
  const std::string home = env("HOME");
  if (home.empty()) return std::unexpected(std::string("get home dir: $HOME is not defined"));
  // Resolves to $HOME/.config/ibus/bus.
  ibusBusDir = joinPath(home, ".config/ibus/bus");
  if (auto made = mkdirAll(ibusBusDir); !made)
    return std::unexpected(fmt::format("create bus dir {}: {}", ibusBusDir, made.error()));
  ZLOG(ibus, info, "IBUS bus dir ready: {}", ibusBusDir);
  return {};
}

std::expected<void, std::string> IBusDaemon::generateIBusAddressFile() {
  ZLOG(ibus, info, "Generating IBUS address file");
  // machineID and displayNumber must already be set; the name looks like <machine-id>-unix-0.
  ibusAddressFile = joinPath(ibusBusDir, addressFileName(machineID, displayNumber));
  ibusDaemonPID = ::getpid();
  // Two KEY=value lines, IBUS_ADDRESS and IBUS_DAEMON_PID (this process's own pid), each ending in
  // a newline.
  const std::string content =
      fmt::format("{}={}\n{}={}\n", "IBUS_ADDRESS", ibusAddress, "IBUS_DAEMON_PID", ibusDaemonPID);
  // Written in place so that a file left by an earlier run keeps its mode.
  const int fd = ::open(ibusAddressFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("write address file: " + pathError("open", ibusAddressFile, errno));
  std::size_t done = 0;
  // Loops over partial writes and retries on EINTR.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected("write address file: " + pathError("write", ibusAddressFile, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // An error from close fails the step as well.
  if (::close(fd) != 0)
    return std::unexpected("write address file: " + pathError("close", ibusAddressFile, errno));
  ZLOG(ibus, info, "Address file created: {}", ibusAddressFile);
  ZLOG(ibus, debug, "Address file content:\n{}", content);
  return {};
}

std::expected<void, std::string> IBusDaemon::checkServiceName() {
  ZLOG(ibus, info, "Checking service name: {}", kIBusName);
  auto owner = conn->getNameOwner(kIBusName);
  // An existing owner is only logged; the step still succeeds and registration follows.
  if (owner) {
    ZLOG(ibus, warn, "Service name {} is occupied by: {}", kIBusName, *owner);
    return {};
  }
  // NameHasNoOwner is how the bus reports a free name, so it counts as success; any other error
  // fails the step.
  if (owner.error().name == bus::errors::NameHasNoOwner) {
    ZLOG(ibus, info, "Service name {} is NOT occupied", kIBusName);
    return {};
  }
  return std::unexpected("GetNameOwner failed: " + owner.error().text());
}

std::expected<std::unique_ptr<IBusDaemon>, std::string> NewIBusDaemon(const Settings& settings) {
  // Logs the step label with the error and returns only the error text to the caller.
  auto fail = [](std::string_view line, const std::string& err) {
    ZLOG(ibus, error, "{}: {}", line, err);
    return std::unexpected(err);
  };
  ZLOG(ibus, info, "=== Starting IBUS Daemon Initialization ===");
  printEnvInfo();
  if (auto r = stopExistingIBus(); !r) return fail("Step 1: Stop existing ibus-daemon failed", r.error());
  auto id = getMachineID(settings.machineIdFile);
  if (!id) return fail("Step 2: Get machine-id failed", id.error());
  // A missing DISPLAY gives a null pointer, which parseDisplay maps to unix and 0.
  const char* displayEnv = std::getenv("DISPLAY");
  const Display display = parseDisplay(displayEnv);

  // From here on the daemon object carries the state that the later steps read, such as the
  // machine id and display number for the address file name.
  std::unique_ptr<IBusDaemon> d(new IBusDaemon());
  d->machineID = *id;
  d->host = display.host;
  d->displayNumber = display.number;

  if (auto r = d->createDBusConnection(); !r) return fail("Step 3: Create SessionBus connection failed", r.error());
  if (auto r = d->verifyDBusConnection(); !r) return fail("Step 4: Verify D-Bus connection failed", r.error());
  if (auto r = d->initIBusBusDir(); !r) return fail("Step 5: Init bus dir failed", r.error());
  if (auto r = d->generateIBusAddressFile(); !r) return fail("Step 6: Generate address file failed", r.error());

  ZLOG(ibus, info, "Step 8: Exporting root interfaces");
  // The method handlers capture this raw pointer, so they rely on the daemon outliving the
  // exported interface.
  IBusDaemon* self = d.get();
  auto rootIface = d->conn->exportInterface(
      kIBusPath, bus::Interface{
                     kIBusName,
                     {
                         {"CreateInputContext", "s", "o",
                          [self](const bus::MethodCall& c) {
                            // Argument 0 is the client name declared by the "s" in-signature.
                            return self->CreateInputContext(*bus::asString(bus::child(c.args, 0)));
                          }},
                         {"ListInputContexts", "", "ao",
                          [self](const bus::MethodCall&) -> bus::MethodResult {
                            // Each path becomes an object-path GVariant, and the array is wrapped
                            // in a one-element tuple to match the "ao" out-signature.
                            std::vector<GVariant*> paths;
                            for (const auto& p : self->ListInputContexts())
                              paths.push_back(g_variant_new_object_path(p.c_str()));
                            return bus::Variant::take(g_variant_new(
                                "(@ao)", g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, paths.data(), paths.size())));
                          }},
                     },
                     {{"InputContextCreated", {{"ic_path", "o"}}}},
                 });
  // The methods are exported before the name is requested, so a caller that finds the name already
  // sees them.
  if (!rootIface) return fail("Step 8: Export root IBus interface failed", rootIface.error());
  if (auto r = d->conn->exportIntrospection(kIBusPath, kRootIntrospection); !r)
    return fail("Step 8: Export root Introspectable failed", r.error());

  if (auto r = d->checkServiceName(); !r) return fail("Step 9: Check service name failed", r.error());

  ZLOG(ibus, info, "Step 10: Registering service name: {}", kIBusName);
  const auto start = std::chrono::steady_clock::now();
  // The reply cases below accept only codes 1 and 4; every other code fails.
  auto reply = d->conn->requestName(kIBusName, 4);  // do not queue
  // Measures how long RequestName blocked, for the log line through durationText.
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  ZLOG(ibus, info, "Step 10: RequestName completed in {}", durationText(took.count()));
  if (!reply) return fail("Step 10: RequestName failed", reply.error().text());
  switch (*reply) {
    case 1: ZLOG(ibus, info, "Step 10: Service name registered as Primary Owner"); break;
    case 4: ZLOG(ibus, info, "Step 10: Already owner of service name"); break;
    // This failure does not go through fail, so it is returned but not logged as a step error.
    default: return std::unexpected(fmt::format("service name registration failed (code: {})", *reply));
  }

  ZLOG(ibus, info, "=== Daemon Initialization Completed ===");
  ZLOG(ibus, info, "Address file: {}", d->ibusAddressFile);
  ZLOG(ibus, info, "IBUS_ADDRESS: {}", d->ibusAddress);
  return d;
}

// Introspection XML for the root object, exported at Step 8; its method names and signatures
// mirror the interface table above.
const std::string kRootIntrospection =
    "\n<node name=\"/org/freedesktop/IBus\">\n"
    "\t<interface name=\"org.freedesktop.IBus\">\n"
    "\t\t<method name=\"CreateInputContext\">\n"
    "\t\t\t<arg name=\"client_name\" type=\"s\" direction=\"in\"/>\n"
    "\t\t\t<arg name=\"ic_path\" type=\"o\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"ListInputContexts\">\n"
    "\t\t\t<arg name=\"ic_paths\" type=\"ao\" direction=\"out\"/>\n"
    "\t\t</method>\n"
    "\t</interface>\n"
    "\t\n"
    "\t<interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "\t\t<method name=\"Introspect\">\n"
    "\t\t\t<arg name=\"out\" direction=\"out\" type=\"s\"/>\n"
    "\t\t</method>\n"
    "\t</interface>\n"
    "\n"
    "</node>";

}  // namespace zel::ibus
