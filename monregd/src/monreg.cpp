// monreg: the command-line client of monregd, for people and shell scripts.
//
// The help texts here are those of the monreg(1) manual, which a test holds
// them to: change both together.
#include <signal.h>

#include <cstring>

#include <capnp/rpc-twoparty.h>
#include <kj/async-unix.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CliOutput.h"
#include "Connect.h"
#include "monregd/Client.h"
#include "monregd/Registration.h"
#include "runtime/Numbers.h"
#include "runtime/rpc/Endpoint.h"

namespace {

using monreg::cli::AppendJsonString;
using monreg::cli::EscapeId;

// Exit statuses.
constexpr int kOk = 0;
constexpr int kAbsent = 1;       // `get`: no entry under the id; `wait`: it did not appear in time
constexpr int kUsage = 2;        // bad command line
constexpr int kUnreachable = 3;  // no daemon, or the connection to it broke
constexpr int kWriteFailed = 4;  // standard output could not be written

constexpr const char* kUsageText =
    "usage: monreg list [--long] [--json]\n"
    "       monreg get ID\n"
    "       monreg register ID\n"
    "       monreg wait ID [--timeout S]\n"
    "       monreg help [COMMAND]\n"
    "       monreg --version\n"
    "\n"
    "The command-line client of monregd, the registry of monitored objects.\n"
    "\"monreg help COMMAND\" describes a command.\n"
    "\n"
    "Environment:\n"
    "  MONREGD_ADDRESS  the endpoint of monregd, HOST:PORT, tls:HOST:PORT or\n"
    "                   unix:PATH (default 127.0.0.1:48620)\n"
    "  MONREGD_TLS_CERT, MONREGD_TLS_KEY, MONREGD_TLS_CA\n"
    "                   for tls:, PEM files: this client's certificate, its\n"
    "                   private key (readable by its owner only) and the\n"
    "                   authority that signs the daemon's certificate\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  get: there is no entry under ID; wait: ID did not appear in time\n"
    "  2  bad command line\n"
    "  3  monregd cannot be reached, or the connection to it broke\n"
    "  4  standard output could not be written\n";

struct CommandHelp {
  std::string_view name;
  std::string_view text;
};

constexpr CommandHelp kCommands[] = {
    {"list",
     "monreg list [--long] [--json]\n"
     "\n"
     "Print the ids of all entries, one per line, sorted by byte value.\n"
     "Each id is printed on one line whatever it holds: a backslash as \\\\,\n"
     "a newline, tab or carriage return as \\n, \\t, \\r, and any other\n"
     "control character or byte that is not UTF-8 as \\xHH.\n"
     "\n"
     "  --long  Follow each id with a tab and \"object\" when its entry holds an\n"
     "          object, \"none\" when it holds none.\n"
     "  --json  Print one JSON array instead, with or without --long: an element\n"
     "          {\"id\": ID, \"object\": true or false} per entry, sorted by id.\n"
     "          The ids are JSON strings, exact for any id except that bytes\n"
     "          that are not UTF-8 become U+FFFD.\n"},
    {"get",
     "monreg get ID\n"
     "\n"
     "Say whether ID is registered and whether its entry holds an object:\n"
     "print \"ID: holds an object\" or \"ID: holds no object\", the id escaped\n"
     "as list prints it. When there is no entry under ID, print nothing on\n"
     "standard output and exit with status 1.\n"},
    {"register",
     "monreg register ID\n"
     "\n"
     "Register an object owned by this monreg under ID and keep it registered\n"
     "until SIGINT or SIGTERM, which end the entry and exit with status 0.\n"
     "When the connection to monregd breaks (the daemon restarted or killed),\n"
     "connect again, pausing at most 0.5 s between attempts, and register\n"
     "again; each loss and each new registration is reported on standard\n"
     "error. Exit with status 3 when the first attempt fails.\n"},
    {"wait",
     "monreg wait ID [--timeout S]\n"
     "\n"
     "Wait until ID is registered, checking every 0.1 s, then exit with status\n"
     "0. monregd need not be running yet: monreg keeps trying to reach it.\n"
     "Without --timeout, wait for ever.\n"
     "\n"
     "  --timeout S  Give up once S seconds have passed (a decimal number; 0\n"
     "               checks once), with status 1, or with status 3 when the\n"
     "               last check could not reach monregd. A check under way\n"
     "               then may take up to 1 s more.\n"},
    {"help",
     "monreg help [COMMAND]\n"
     "\n"
     "Print the usage of every command, or the description of COMMAND.\n"
     "--help or -h, alone or after a command, does the same.\n"},
};

const CommandHelp* FindCommand(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The object `register` holds: it has no methods; its existence is the point.
class HeldObject final : public TeleoMon::T::Server {};

// ---------------------------------------------------------------------------
// The command line.

struct CommandLine {
  std::string command;
  std::vector<std::string> operands;
  bool help = false;
  bool longForm = false;
  bool json = false;
  bool version = false;                 // --version
  std::optional<kj::Duration> timeout;  // `wait`: none means for ever
  std::string problem;                  // set when the command line is bad
};

// Seconds as given to --timeout; none for "inf", a problem text otherwise.
// Bounded far beyond any real wait so that the conversion cannot overflow.
std::optional<kj::Duration> ScanSeconds(const std::string& text, std::string& problem) {
  double seconds = 0;
  try {
    seconds = runtime::ScanLongReal(text);
  } catch (const std::exception&) {
    seconds = -1;
  }
  if (std::isnan(seconds) || seconds < 0) {
    problem = "--timeout: \"" + EscapeId(text) + "\" is not a number of seconds";
    return std::nullopt;
  }
  constexpr double kForEver = 1e9;
  if (seconds >= kForEver) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(seconds * 1e6)) * kj::MICROSECONDS;
}

// Options may come anywhere after the command; "--" ends them, so that an id
// may begin with a dash.
CommandLine Parse(const std::vector<std::string>& args) {
  CommandLine line;
  if (args.empty()) {
    line.problem = "no command given";
    return line;
  }
  line.command = args[0];
  if (line.command == "--help" || line.command == "-h") {
    line.command = "help";
    return line;
  }
  if (line.command == "--version") {
    line.version = true;
    line.command.clear();
    if (args.size() > 1) line.problem = "--version takes no argument";
    return line;
  }
  if (FindCommand(line.command) == nullptr) {
    line.problem = "unknown command \"" + EscapeId(line.command) + "\"";
    line.command.clear();
    return line;
  }

  bool options = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options || arg.size() < 2 || arg[0] != '-') {
      line.operands.push_back(arg);
    } else if (arg == "--") {
      options = false;
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (line.command == "list" && arg == "--long") {
      line.longForm = true;
    } else if (line.command == "list" && arg == "--json") {
      line.json = true;
    } else if (line.command == "wait" && (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0)) {
      std::string value;
      if (arg != "--timeout") {
        value = arg.substr(std::string_view("--timeout=").size());
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        line.problem = "--timeout needs a number of seconds";
        return line;
      }
      line.timeout = ScanSeconds(value, line.problem);
      if (!line.problem.empty()) return line;
    } else {
      line.problem = "unknown option \"" + EscapeId(arg) + "\" for " + line.command;
      return line;
    }
  }
  const size_t operands = line.operands.size();
  if (line.command == "help" && operands > 1) {
    line.problem = "help takes at most one COMMAND";
  } else if (line.command == "help" && operands == 1 && FindCommand(line.operands[0]) == nullptr) {
    line.problem = "unknown command \"" + EscapeId(line.operands[0]) + "\"";
  } else if (line.help) {
    // Asking for help needs no valid operands.
  } else if (line.command == "list" && operands != 0) {
    line.problem = "list takes no argument";
  } else if (line.command != "list" && line.command != "help" && operands != 1) {
    line.problem = line.command + " takes one ID";
  }
  return line;
}

// A bad command line: what is wrong, in one line, and where to read more.
int Usage(const CommandLine& line) {
  const std::string help = line.command.empty() || line.command == "help" ? "monreg help" : "monreg help " + line.command;
  std::cerr << "monreg: " << line.problem << "\nmonreg: see \"" << help << "\"\n";
  return kUsage;
}

// Everything monreg prints on standard output goes through here, so that a
// failed write (a full disk, a closed pipe) is reported and ends with its
// own status.
int Print(std::string_view text) {
  const int error = monreg::cli::WriteStdout(text);
  if (error == 0) return kOk;
  std::cerr << "monreg: cannot write standard output: " << std::strerror(error) << "\n";
  return kWriteFailed;
}

// The address as the daemon reads it, with the daemon's own message and
// status when it names no endpoint. Checked before any command connects, so
// that no command waits for or retries an address that can never work.
int CheckAddress(const std::string& address) {
  try {
    rpc::Endpoint::Parse(address);
  } catch (const rpc::AddressError& e) {
    std::cerr << "monreg: MONREGD_ADDRESS: " << e.what() << "\n";
    return kUsage;
  }
  return kOk;
}

// `monreg help`, `monreg --help` and `monreg help --help` print the usage;
// `monreg help COMMAND` and `monreg COMMAND --help` that command's text.
int Help(const CommandLine& line) {
  if (line.command == "help" && line.operands.empty() && !line.help) return Print(kUsageText);
  const bool aboutOther = line.command == "help" && !line.operands.empty();
  return Print(FindCommand(aboutOther ? line.operands[0] : line.command)->text);
}

// ---------------------------------------------------------------------------
// list and get.

std::vector<std::string> ListIds(monreg::Client& client, kj::WaitScope& waitScope) {
  auto response = client.registry().listRequest(capnp::MessageSize{4, 0}).send().wait(waitScope);
  std::vector<std::string> ids;
  ids.reserve(response.getIds().size());
  for (auto id : response.getIds()) ids.emplace_back(id.cStr(), id.size());
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct Entry {
  std::string id;
  bool holdsObject;
};

// Whether each entry holds an object, asked of the registry in windows of a
// bounded number of calls. An entry that goes meanwhile is left out when a
// second list no longer shows it.
std::vector<Entry> ListEntries(monreg::Client& client, kj::WaitScope& waitScope) {
  constexpr size_t kWindow = 256;
  const auto ids = ListIds(client, waitScope);
  std::vector<Entry> entries;
  entries.reserve(ids.size());
  for (size_t start = 0; start < ids.size(); start += kWindow) {
    const size_t end = std::min(ids.size(), start + kWindow);
    auto gets = kj::heapArrayBuilder<kj::Promise<bool>>(end - start);
    for (size_t i = start; i < end; ++i) {
      auto request = client.registry().getRequest();
      request.setId(ids[i]);
      gets.add(request.send().then([](auto response) { return response.hasObj(); }));
    }
    auto holds = kj::joinPromises(gets.finish()).wait(waitScope);
    for (size_t i = start; i < end; ++i) entries.push_back({ids[i], holds[i - start]});
  }
  const auto still = ListIds(client, waitScope);
  std::erase_if(entries, [&](const Entry& e) { return !std::binary_search(still.begin(), still.end(), e.id); });
  return entries;
}

int List(monreg::Client& client, kj::WaitScope& waitScope, const CommandLine& line) {
  std::string out;
  if (line.json) {
    const auto entries = ListEntries(client, waitScope);
    out += "[";
    for (size_t i = 0; i < entries.size(); ++i) {
      out += i == 0 ? "\n  {\"id\": " : ",\n  {\"id\": ";
      AppendJsonString(out, entries[i].id);
      out += entries[i].holdsObject ? ", \"object\": true}" : ", \"object\": false}";
    }
    out += entries.empty() ? "]\n" : "\n]\n";
  } else if (line.longForm) {
    for (const auto& entry : ListEntries(client, waitScope)) {
      out += EscapeId(entry.id);
      out += entry.holdsObject ? "\tobject\n" : "\tnone\n";
    }
  } else {
    for (const auto& id : ListIds(client, waitScope)) {
      out += EscapeId(id);
      out += '\n';
    }
  }
  return Print(out);
}

// `get` alone cannot tell an absent id from an entry without object; the list
// can.
int Get(monreg::Client& client, kj::WaitScope& waitScope, const std::string& id) {
  const auto ids = ListIds(client, waitScope);
  if (!std::binary_search(ids.begin(), ids.end(), id)) {
    std::cerr << "monreg: no entry \"" << EscapeId(id) << "\"\n";
    return kAbsent;
  }
  auto request = client.registry().getRequest();
  request.setId(id);
  const bool holds = request.send().wait(waitScope).hasObj();
  return Print(EscapeId(id) + (holds ? ": holds an object\n" : ": holds no object\n"));
}

// ---------------------------------------------------------------------------
// register.

// Holds the entry through daemon restarts; only the first attempt's failure
// ends the command, so that a mistyped address is reported at once.
int Register(kj::AsyncIoContext& io, const std::string& id) {
  auto failed = kj::newPromiseAndFulfiller<int>();
  bool everRegistered = false;
  auto previous = monreg::Registration::State::Connecting;
  monreg::Registration registration(io, id, kj::heap<HeldObject>(), [&](const monreg::Registration::Change& change) {
    using State = monreg::Registration::State;
    if (change.state == State::Registered) {
      if (everRegistered) std::cerr << "monreg: registered \"" << EscapeId(id) << "\" again\n";
      everRegistered = true;
    } else if (change.state == State::Waiting && !everRegistered) {
      std::cerr << "monreg: " << change.reason << "\n";
      if (failed.fulfiller->isWaiting()) failed.fulfiller->fulfill(int{kUnreachable});
    } else if (change.state == State::Waiting && previous == State::Registered) {
      std::cerr << "monreg: " << change.reason << "; reconnecting\n";
    }
    previous = change.state;
  });

  auto interrupted = io.unixEventPort.onSignal(SIGINT)
                         .exclusiveJoin(io.unixEventPort.onSignal(SIGTERM))
                         .then([](siginfo_t) { return kOk; });
  return interrupted.exclusiveJoin(kj::mv(failed.promise)).wait(io.waitScope);
}

// ---------------------------------------------------------------------------
// wait.

// A connection made without blocking, so that its making can be bounded in time.
class Connection final {
 public:
  explicit Connection(kj::Own<kj::AsyncIoStream> stream)
      : stream_(kj::mv(stream)),
        rpc_(*stream_),
        registry_(monreg::detail::LookUpRegistry(rpc_).getObj().castAs<TeleoMon::Registry>()) {}

  static kj::Promise<kj::Own<Connection>> Open(kj::AsyncIoContext& io, const std::string& address) {
    return monreg::detail::Connect(io, address).then([](kj::Own<kj::AsyncIoStream> stream) {
      return kj::heap<Connection>(kj::mv(stream));
    });
  }

  TeleoMon::Registry::Client& registry() { return registry_; }

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  capnp::TwoPartyClient rpc_;
  TeleoMon::Registry::Client registry_;
};

// Checks for an id over one connection, made again after any failure.
class Watcher final {
 public:
  Watcher(kj::AsyncIoContext& io, std::string id) : io_(io), id_(std::move(id)) {}

  // Whether the id is listed now; failures leave `problem` set.
  bool check(kj::Duration bound) {
    problem_.clear();
    auto listed = kj::evalNow([&]() -> kj::Promise<bool> {
      if (connection_.get() != nullptr) return present();
      return Connection::Open(io_, address_).then([this](kj::Own<Connection> connection) {
        connection_ = kj::mv(connection);
        return present();
      });
    });
    return io_.provider->getTimer()
        .timeoutAfter(bound, kj::mv(listed))
        .then([](bool present) { return present; },
              [this](kj::Exception&& e) {
                connection_ = nullptr;
                problem_ = monreg::detail::UnreachableText(address_, e);
                return false;
              })
        .wait(io_.waitScope);
  }

  const std::string& problem() const { return problem_; }

 private:
  kj::Promise<bool> present() {
    return connection_->registry().listRequest(capnp::MessageSize{4, 0}).send().then([this](auto response) {
      for (auto id : response.getIds()) {
        if (std::string_view(id.cStr(), id.size()) == id_) return true;
      }
      return false;
    });
  }

  kj::AsyncIoContext& io_;
  const std::string id_;
  const std::string address_ = monreg::DefaultAddress();
  kj::Own<Connection> connection_;
  std::string problem_;
};

int Wait(kj::AsyncIoContext& io, const std::string& id, std::optional<kj::Duration> timeout) {
  constexpr kj::Duration kInterval = 100 * kj::MILLISECONDS;
  constexpr kj::Duration kCheckAtLeast = 1 * kj::SECONDS;
  kj::Timer& timer = io.provider->getTimer();
  const std::optional<kj::TimePoint> deadline =
      timeout ? std::optional<kj::TimePoint>(timer.now() + *timeout) : std::nullopt;
  Watcher watcher(io, id);
  for (;;) {
    const kj::Duration left = deadline ? *deadline - timer.now() : 0 * kj::SECONDS;
    if (watcher.check(deadline ? kj::max(left, kCheckAtLeast) : kCheckAtLeast * 5)) return kOk;
    if (deadline && timer.now() >= *deadline) break;
    timer.afterDelay(deadline ? kj::min(kInterval, *deadline - timer.now()) : kInterval).wait(io.waitScope);
  }
  if (watcher.problem().empty()) {
    std::cerr << "monreg: timed out waiting for \"" << EscapeId(id) << "\"\n";
    return kAbsent;
  }
  std::cerr << "monreg: timed out waiting for \"" << EscapeId(id) << "\": " << watcher.problem() << "\n";
  return kUnreachable;
}

// ---------------------------------------------------------------------------

int Run(const std::vector<std::string>& args) {
  const CommandLine line = Parse(args);
  if (!line.problem.empty()) return Usage(line);
  if (line.version) return Print("monreg " MONREG_VERSION "\n");
  if (line.help || line.command == "help") return Help(line);
  if (const int status = CheckAddress(monreg::DefaultAddress()); status != kOk) return status;

  // Signals are taken from the event loop, so they must be captured before it exists.
  if (line.command == "register") {
    kj::UnixEventPort::captureSignal(SIGINT);
    kj::UnixEventPort::captureSignal(SIGTERM);
  }
  auto io = kj::setupAsyncIo();
  try {
    if (line.command == "register") return Register(io, line.operands[0]);
    if (line.command == "wait") return Wait(io, line.operands[0], line.timeout);
    monreg::Client client(io);
    if (line.command == "list") return List(client, io.waitScope, line);
    return Get(client, io.waitScope, line.operands[0]);
  } catch (const monreg::Unreachable& e) {
    std::cerr << "monreg: " << e.what() << "\n";
    return kUnreachable;
  } catch (const kj::Exception& e) {
    std::cerr << "monreg: monregd failed the request: " << e.getDescription().cStr() << "\n";
    return kUnreachable;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return Run(std::vector<std::string>(argv + 1, argv + argc));
}
