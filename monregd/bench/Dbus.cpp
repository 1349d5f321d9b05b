/*
 * Runs an echo service and a load generator over D-Bus as worker processes, and starts the buses
 * they talk through. A worker reports its state in lines on standard output: the service says
 * "ready" once it owns its name, and the load says "connected", waits for "go", keeps a fixed
 * number of calls in flight until more input arrives, then prints its figures. Both start
 * functions write or send the bus a policy open to every user and return only after a test
 * connection to each of its addresses has worked.
 */
#include "Dbus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "BenchSupport.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what, int error) {
  // sd-bus returns negative error numbers while errno is positive; both are accepted, so -2 and 2
  // give the same text.
  throw std::runtime_error(what + ": " + std::strerror(error < 0 ? -error : error));
}

// An sd-bus connection, closed with it.
class Connection final {
 public:
  // A bus client (it says Hello) at `address`; over TCP it authenticates as
  // ANONYMOUS, which the benchmark's dbus-daemon allows.
  static Connection ToBus(const std::string& address) {
    Connection c;
    int r = sd_bus_new(&c.bus_);
    // From here on a failure unwinds c, whose destructor releases the bus object.
    if (r < 0) Fail("sd_bus_new", r);
    if ((r = sd_bus_set_address(c.bus_, address.c_str())) < 0) Fail("sd_bus_set_address " + address, r);
    // This and the anonymous setting must come before sd_bus_start, which begins the handshake
    // they shape.
    sd_bus_set_bus_client(c.bus_, 1);
    if (address.rfind("tcp:", 0) == 0) sd_bus_set_anonymous(c.bus_, 1);
    if ((r = sd_bus_start(c.bus_)) < 0) Fail("cannot connect to the bus at " + address, r);
    return c;
  }
  // A peer-to-peer connection on `fd` (taken), as the client end.
  static Connection PeerToPeer(int fd) {
    Connection c;
    int r = sd_bus_new(&c.bus_);
    if (r < 0) Fail("sd_bus_new", r);
    // One socket serves for both input and output. The bus client setting is left off, since no
    // bus at the other end would answer Hello.
    if ((r = sd_bus_set_fd(c.bus_, fd, fd)) < 0) Fail("sd_bus_set_fd", r);
    if ((r = sd_bus_start(c.bus_)) < 0) Fail("sd_bus_start on the controller", r);
    return c;
  }
  // Clearing the source leaves one owner, so the bus is closed once.
  Connection(Connection&& other) noexcept : bus_(other.bus_) { other.bus_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    // Flushing first sends messages that are still queued before the connection closes.
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  sd_bus* get() const { return bus_; }

 private:
  Connection() = default;
  sd_bus* bus_ = nullptr;
};

// ---------------------------------------------------------------- the service

int OnEcho(sd_bus_message* call, void*, sd_bus_error*) {
  std::uint64_t v = 0;
  const int r = sd_bus_message_read(call, "t", &v);
  // sd-bus turns a negative result into an error reply to the caller.
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "t", v);
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "t", "t", OnEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int RunService(const std::string& address, const std::string& name) {
  Connection bus = Connection::ToBus(address);
  // The object is in place before the name is requested, so a call sent to the name finds it.
  int r = sd_bus_add_object_vtable(bus.get(), nullptr, kEchoPath, kEchoInterface, kEchoVtable, nullptr);
  if (r < 0) Fail("sd_bus_add_object_vtable", r);
  // With no flags the request does not queue: a name that another connection owns is an error.
  if ((r = sd_bus_request_name(bus.get(), name.c_str(), 0)) < 0) Fail("cannot own " + name, r);
  // Comes after the name is owned, so whoever reads this line may start callers at once.
  Say("ready");
  for (;;) {
    r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) return 1;  // the bus is gone
    // A positive result means work was done and more may be waiting, so the loop sleeps only after
    // sd_bus_process returns 0.
    if (r > 0) continue;
    if (sd_bus_wait(bus.get(), UINT64_MAX) < 0) return 1;
  }
}

// ---------------------------------------------------------------- the callers

class Callers final {
 public:
  Callers(Connection bus, bool lookup, std::string name, int window)
      : bus_(std::move(bus)), lookup_(lookup), name_(std::move(name)), window_(window) {
    // Room for 1,048,576 samples, so that up to this count the vector never stops to copy itself
    // while calls are being timed.
    micros_.reserve(1 << 20);
  }

  void start() {
    // Sets the load for the whole run: each good reply issues one new call, so the number in
    // flight stays at window_.
    for (int i = 0; i < window_; ++i) issue();
  }
  // Processes replies until a line (or the end) arrives on standard input.
  void runUntilStdin() {
    for (;;) {
      int r = 0;
      // At most 64 steps are taken before standard input is looked at, since replies that keep
      // coming would otherwise hide the request to stop.
      for (int turn = 0; turn < 64; ++turn) {
        r = sd_bus_process(bus_.get(), nullptr);
        if (r < 0) Fail("the bus connection failed", r);
        if (r == 0) break;
      }
      const int events = sd_bus_get_events(bus_.get());
      // If sd-bus cannot say which events it wants, waiting for input is the fallback.
      pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(events < 0 ? POLLIN : events), 0},
                       {STDIN_FILENO, POLLIN, 0}};
      // With the bus drained, poll sleeps for up to a second; after 64 busy steps it only looks
      // and returns, as messages may already be read into sd-bus's own buffer. A failed poll, as
      // from a signal, just starts another round.
      if (::poll(fds, 2, r == 0 ? 1000 : 0) < 0) continue;
      // Any event counts, so closing the pipe ends the run as a line does.
      if (fds[1].revents != 0) return;
    }
  }
  std::string summary() const {
    // The count, the median and the 99th percentile in microseconds. Samples 31, 12 and 20 give "3
    // 20.000000 31.000000": sorted, the median is at index 1 and the 99th percentile at 0.99 * 2 +
    // 0.5, cut to 2.
    return std::to_string(completed_) + " " + std::to_string(Percentile(micros_, 0.5)) + " " +
           std::to_string(Percentile(micros_, 0.99));
  }

 private:
  // One per call in flight, made in issue() and deleted in OnReply. It carries what the C callback
  // needs to find its object and check the answer.
  struct Pending {
    Callers* callers;
    Clock::time_point start;
    std::uint64_t v;
  };

  void issue() {
    // The clock starts before the message is built, so the sample includes the cost of sending.
    // Values count up from 1, which makes each echo distinguishable.
    auto* pending = new Pending{this, Clock::now(), ++next_};
    // A lookup is answered by the bus itself, while an echo passes through the bus to the service
    // and back. Without a slot argument, sd-bus keeps the callback until the reply.
    const int r = lookup_ ? sd_bus_call_method_async(bus_.get(), nullptr, "org.freedesktop.DBus",
                                                     "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                     "GetNameOwner", OnReply, pending, "s", name_.c_str())
                          : sd_bus_call_method_async(bus_.get(), nullptr, name_.c_str(), kEchoPath, kEchoInterface,
                                                     "Echo", OnReply, pending, "t", pending->v);
    if (r < 0) Fail("cannot send a call", r);
  }

  static int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    Callers& self = *pending->callers;
    // sd-bus reports a call that timed out as an error reply as well. Ending the worker here means
    // the figures cover successful calls only.
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      std::fprintf(stderr, "dbus caller: %s\n", sd_bus_message_get_error(reply)->message);
      std::_Exit(1);
    }
    // Only Echo returns a number to compare; a lookup answers with the owner's name, which is not
    // read.
    if (!self.lookup_) {
      std::uint64_t v = 0;
      if (sd_bus_message_read(reply, "t", &v) < 0 || v != pending->v) {
        std::fprintf(stderr, "dbus caller: Echo answered another value\n");
        std::_Exit(1);
      }
    }
    ++self.completed_;
    // Reads the start time, so it has to come before the delete.
    self.micros_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - pending->start).count());
    delete pending;
    // Refills the window from inside the callback, without going back to the main loop.
    self.issue();
    return 0;
  }

  Connection bus_;
  const bool lookup_;
  const std::string name_;
  const int window_;
  std::uint64_t next_ = 0;
  unsigned long long completed_ = 0;
  std::vector<double> micros_;
};

int RunLoad(const std::string& kind, const std::string& address, const std::string& name, int window) {
  // Checked before connecting, because below anything other than "lookup" would count as a call.
  if (kind != "call" && kind != "lookup") throw std::invalid_argument("unknown dbus load kind " + kind);
  Callers callers(Connection::ToBus(address), kind == "lookup", name, window);
  Say("connected");
  char line[64];
  // fgets may buffer whatever follows "go", and runUntilStdin polls only the descriptor. The line
  // that stops the load must therefore be sent after this one has been read.
  if (std::fgets(line, sizeof line, stdin) == nullptr || std::strcmp(line, "go\n") != 0) return 1;
  callers.start();
  callers.runUntilStdin();
  // Say flushes, which matters because _Exit does not write out stdio buffers.
  Say(callers.summary());
  std::_Exit(0);  // calls still in flight need no orderly end
}

// ---------------------------------------------------------------- the buses

bool Connectable(const std::string& address) {
  try {
    // The temporary connection is closed again at once; a bus that is not up yet shows as the
    // exception from Fail.
    Connection::ToBus(address);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void AwaitBus(const std::string& name, const std::string& address) {
  if (!monregd_testing::Eventually([&] { return Connectable(address); }, 10s, 20ms)) {
    throw std::runtime_error(name + " does not answer at " + address);
  }
}

class StartedBus final : public Bus {
 public:
  // Starts the bus program but does not wait for it, so AwaitBus must follow before the addresses
  // are used.
  StartedBus(std::string name, std::vector<std::string> argv, std::string unixAddress, std::string tcpAddress)
      : name_(std::move(name)),
        unix_(std::move(unixAddress)),
        tcp_(std::move(tcpAddress)),
        process_(std::move(argv), {}, Commanded()) {}
  const std::string& name() const override { return name_; }
  pid_t pid() const override { return process_.pid(); }
  const std::string& unixAddress() const override { return unix_; }
  const std::string& tcpAddress() const override { return tcp_; }
  // Holds what must live as long as the bus (its controller connection).
  void keep(std::shared_ptr<void> held) { held_ = std::move(held); }

 private:
  std::string name_, unix_, tcp_;
  monregd_testing::Child process_;
  // Declared after process_, so it is released before the child object is destroyed.
  std::shared_ptr<void> held_;
};

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

std::string MachineId() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  // Only the length is checked. A machine with no such file, or with an id of another length, gets
  // the fixed one below, which has the same 32 characters.
  if (in >> id && id.size() == 32) return id;
  return "0123456789abcdef0123456789abcdef";
}

// Returns a listening, non-blocking socket that the caller must close.
int ListenUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) Fail("cannot make a socket at " + path, errno);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    Fail("cannot listen at " + path, error);
  }
  return fd;
}

// The broker's policy (its controller's variant): every user may connect,
// own any name, send and receive anything. Its signature is the broker's
// own and not a stable interface: a broker that refuses it is reported.
void AppendAllowAll(sd_bus_message* m) {
  constexpr std::uint32_t kAnyUser = 0xffffffff;
  constexpr std::uint64_t kAnyCount = UINT64_MAX;
  // The arguments follow the signature one by one. After "v" comes the type of its content, and
  // each array begins with its element count: "1, true, UINT64_C(1), true" and a string fill one
  // a(btbs) entry. Variadic arguments are not converted to the expected type, so each "t" must be
  // passed as a 64-bit value and a changed signature needs its arguments changed with it.
  const int r = sd_bus_message_append(
      m, "v", "(a(u(bta(btbs)a(btssssuutt)a(btssssuutt)))a(buu(bta(btbs)a(btssssuutt)a(btssssuutt)))a(ss)bs)",
      // one batch, for every user: connect; own any name (the empty prefix);
      // send to and receive from anyone
      1, kAnyUser, true, UINT64_C(1),
      1, true, UINT64_C(1), true, "",
      1, true, UINT64_C(1), "", "", "", "", 0u, 0u, UINT64_C(0), kAnyCount,
      1, true, UINT64_C(1), "", "", "", "", 0u, 0u, UINT64_C(0), kAnyCount,
      0,          // no group or user-range batches
      0,          // no SELinux names
      false, "");  // no AppArmor
  if (r < 0) Fail("cannot build the broker's policy", r);
}

}  // namespace

int RunDbusWorker(const std::vector<std::string>& args) {
  // The count is checked together with the mode, so the indexing stays in range. A load is
  // {"dbus-load", "call", address, name, "16"} for 16 calls in flight.
  if (args.size() == 3 && args[0] == "dbus-service") return RunService(args[1], args[2]);
  if (args.size() == 5 && args[0] == "dbus-load") return RunLoad(args[1], args[2], args[3], std::stoi(args[4]));
  std::fprintf(stderr, "bench worker: bad dbus arguments\n");
  return 2;
}

std::unique_ptr<Bus> StartDbusDaemon(const std::string& dir) {
  const char* program = "/usr/bin/dbus-daemon";
  if (!Executable(program)) throw std::runtime_error("dbus-daemon is not installed (Debian's dbus-daemon package)");
  const std::string socket = dir + "/dbus-daemon.sock";
  // The same port goes into the configuration and into the address that clients are given.
  const int port = monregd_testing::FreePort();
  const std::string config = dir + "/dbus-daemon.conf";
  {
    // The inner block closes the file, and so writes out its buffer, before the daemon starts and
    // reads it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" << socket << "</listen>\n"
           "  <listen>tcp:host=127.0.0.1,bind=127.0.0.1,port=" << port << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <auth>ANONYMOUS</auth>\n"
           "  <allow_anonymous/>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "  </policy>\n"
           "  <limit name=\"max_replies_per_connection\">1000000</limit>\n"
           "  <limit name=\"max_connections_per_user\">100000</limit>\n"
           "  <limit name=\"max_completed_connections\">100000</limit>\n"
           "  <limit name=\"max_incomplete_connections\">10000</limit>\n"
           "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
           "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
           "</busconfig>\n";
    if (!out) throw std::runtime_error("cannot write " + config);
  }
  // With --nofork the daemon stays the process started here, so pid() names the daemon itself.
  auto bus = std::make_unique<StartedBus>(
      "dbus-daemon", std::vector<std::string>{program, "--nofork", "--nopidfile", "--config-file=" + config},
      "unix:path=" + socket, "tcp:host=127.0.0.1,port=" + std::to_string(port));
  // The two listeners are probed separately, as the TCP one also needs anonymous authentication to
  // work.
  AwaitBus("dbus-daemon", bus->unixAddress());
  AwaitBus("dbus-daemon", bus->tcpAddress());
  return bus;
}

std::unique_ptr<Bus> StartDbusBroker(const std::string& dir) {
  const char* program = "/usr/bin/dbus-broker";
  if (!Executable(program)) throw std::runtime_error("dbus-broker is not installed (Debian's dbus-broker package)");
  int pair[2];
  // The broker is controlled over this pair: it gets one end by number on its command line, and
  // this process speaks D-Bus on the other.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair", errno);
  // The broker's end stays open across exec; this process keeps the other.
  ::fcntl(pair[1], F_SETFD, 0);
  const std::string socket = dir + "/dbus-broker.sock";
  // The child must start while pair[1] is open here, because it inherits the descriptor under that
  // number. Closing it afterwards lets pair[0] see the end of the stream if the broker exits. The
  // empty last argument means there is no TCP address.
  auto bus = std::make_unique<StartedBus>(
      "dbus-broker",
      std::vector<std::string>{program, "--controller", std::to_string(pair[1]), "--machine-id", MachineId()},
      "unix:path=" + socket, "");
  ::close(pair[1]);
  auto controller = std::make_shared<Connection>(Connection::PeerToPeer(pair[0]));
  const int listener = ListenUnix(socket);
  sd_bus_message* call = nullptr;
  // No destination is given, since a peer-to-peer connection has no bus names.
  int r = sd_bus_message_new_method_call(controller->get(), &call, nullptr, "/org/bus1/DBus/Broker",
                                         "org.bus1.DBus.Broker", "AddListener");
  if (r < 0) Fail("AddListener", r);
  // The body must be in this order: the listener's object path, its socket, then the policy
  // variant.
  if ((r = sd_bus_message_append(call, "oh", "/org/bus1/DBus/Listener/0", listener)) < 0) Fail("AddListener", r);
  AppendAllowAll(call);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The timeout is in microseconds, so this waits up to 10 seconds for the answer.
  r = sd_bus_call(controller->get(), call, 10 * 1000 * 1000, &error, nullptr);
  sd_bus_message_unref(call);
  ::close(listener);  // the broker holds its own copy now
  if (r < 0) {
    // The text is copied before the error is freed; without a message, the negative result
    // supplies the reason.
    const std::string reason = error.message != nullptr ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    throw std::runtime_error("dbus-broker refused its listener: " + reason);
  }
  // Without this the controller connection would close when the function returns.
  bus->keep(controller);
  AwaitBus("dbus-broker", bus->unixAddress());
  return bus;
}

}  // namespace bench
