// monreg: the command-line client of monregd, for people and shell scripts.
//
// The help texts here are those of the monreg(1) manual, which a test holds
// them to: change both together.
#include <signal.h>

#include <cstring>

#include <capnp/rpc-twoparty.h>
#include <kj/async-unix.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CliOutput.h"
#include "Fleet.h"
#include "Connect.h"
#include "SchemaCall.h"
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
constexpr int kRefused = 5;      // monregd refused the request (a quota, a bound, another user's id)

constexpr const char* kUsageText =
    "usage: monreg list [--long] [--json]\n"
    "       monreg get ID\n"
    "       monreg register ID\n"
    "       monreg wait ID [--timeout S]\n"
    "       monreg watch [PREFIX] [--json]\n"
    "       monreg status [--json]\n"
    "       monreg call ID METHOD [PARAMS] --schema FILE [--import DIR]... [--json]\n"
    "       monreg methods --schema FILE [--import DIR]... [INTERFACE]\n"
    "       monreg fleet list [PREFIX] [--json]\n"
    "       monreg fleet hosts [--json]\n"
    "       monreg fleet get ID [--host HOST]\n"
    "       monreg fleet watch [PREFIX] [--json]\n"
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
    "  1  get, call: there is no entry under ID; wait: ID did not appear in\n"
    "     time; call: the call failed at the object\n"
    "  2  bad command line; call, methods: a schema, method or parameters\n"
    "     that do not fit\n"
    "  3  monregd cannot be reached, or the connection to it broke\n"
    "  4  standard output could not be written\n"
    "  5  monregd refused the request: the id is another user's or too long,\n"
    "     or a quota or bound of the daemon is reached\n";

struct CommandHelp {
  std::string_view name;
  std::string_view text;
};

const CommandHelp kCommands[] = {
    {"list",
     "monreg list [--long] [--json]\n"
     "\n"
     "Print the ids of all entries, one per line, sorted by byte value.\n"
     "Each id is printed on one line whatever it holds: a backslash as \\\\,\n"
     "a newline, tab or carriage return as \\n, \\t, \\r, and any other\n"
     "control character, each byte of an invisible format character (such as\n"
     "the controls of bidirectional text, U+202A to U+202E and U+2066 to\n"
     "U+2069), and any byte that is not UTF-8 as \\xHH.\n"
     "\n"
     "  --long  Follow each id with tab-separated fields: \"object\" when its\n"
     "          entry holds an object, \"none\" when it holds none; the holder,\n"
     "          the user who registered it (uid:UID, or anonymous); the\n"
     "          exporter, the process whose death removes it (\"-\" without\n"
     "          object), as uid=UID,pid=PID,ADDRESS with \"?\" for what is\n"
     "          unknown, ADDRESS being \"unix\", HOST:PORT, or \"monregd\" for\n"
     "          the daemon itself; and the age of the registration in seconds.\n"
     "  --json  Print one JSON array instead: an element {\"id\": ID, \"object\":\n"
     "          true or false} per entry, sorted by id; with --long also\n"
     "          \"holder\" and \"exporter\" ({\"uid\", \"pid\", \"address\"}, null\n"
     "          when unknown or absent) and \"ageMs\". The ids are JSON\n"
     "          strings, exact for any id except that bytes that are not UTF-8\n"
     "          become U+FFFD.\n"},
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
     "Wait until ID is registered, then exit with status 0 at once: monreg\n"
     "watches the id and hears of its registration. monregd need not be\n"
     "running yet: monreg tries to reach it every 0.1 s, also after losing\n"
     "it. Without --timeout, wait for ever.\n"
     "\n"
     "  --timeout S  Give up once S seconds have passed (a decimal number; 0\n"
     "               checks once), with status 1, or with status 3 when the\n"
     "               last check could not reach monregd. A check under way\n"
     "               then may take up to 1 s more.\n"},
    {"watch",
     "monreg watch [PREFIX] [--json]\n"
     "\n"
     "Print the entries whose id starts with PREFIX (all without PREFIX),\n"
     "then one line per change to such an id, as it happens, until SIGINT or\n"
     "SIGTERM, which exit with status 0. Each line is the id, a tab and what\n"
     "happened: \"present\" for an entry there when the watch began,\n"
     "\"registered\" or \"removed\"; present and registered are followed by a\n"
     "tab and \"object\" or \"none\". Changes come in the order monregd made\n"
     "them; when monreg falls behind, several changes to one id may show as\n"
     "the latest alone. When it falls so far behind that monregd ends the\n"
     "watch, monreg says why on standard error, watches again and prints\n"
     "the entries there then as \"present\" lines, as at the start; an entry\n"
     "removed meanwhile gets no line. Exit with status 3 when monregd cannot\n"
     "be reached or the connection to it breaks.\n"
     "\n"
     "  --json  Print each line as a JSON object instead: {\"id\": ID,\n"
     "          \"change\": \"present\", \"registered\" or \"removed\",\n"
     "          \"object\": true or false}. A watch that starts again\n"
     "          prints {\"ended\": REASON} first: the entries known until\n"
     "          then are the fresh snapshot's to replace.\n"},
    {"status",
     "monreg status [--json]\n"
     "\n"
     "Print the state of monregd, one figure per line: its version, the time\n"
     "since it started, the entries and the connections it holds, the\n"
     "registrations since it started, the owners removed because their\n"
     "connection closed and because they fell silent, the peers disconnected\n"
     "by a limit, the watches open now, the calls refused by a quota or a\n"
     "limit, the TLS handshakes that failed, the connections refused at\n"
     "their user's cap, and the trace records dropped and left out by the\n"
     "rate limit (monregd(8), TRACE); then the limits in force, each as\n"
     "limit.NAME: maxIdBytes, maxEntries, maxTotalIdBytes, entriesPerUser,\n"
     "idBytesPerUser, callsPerUser, connectionsPerUser (0: no bound),\n"
     "watchesPerUser, rootExempt (1 or 0), maxMessageBytes, maxQueuedBytes,\n"
     "metricsConnectionsPerUser, maxMetricsConnections,\n"
     "metricsWriteTimeoutMs, bytesPerUser, maxHeldBytes, tlsHandshakes and\n"
     "tlsHandshakesPerSource, as monregd(8) describes them.\n"
     "\n"
     "  --json  Print one JSON object instead, with the fields version,\n"
     "          uptimeMs, entries, connections, registrations,\n"
     "          removalsClosed, removalsHeartbeat, peersCutOff, watches,\n"
     "          refusals, tlsHandshakesFailed, connectionsRefused,\n"
     "          logRecordsDropped, logRecordsLeftOut and limits, an object\n"
     "          of the limits by NAME (rootExempt true or false).\n"},
    {"call",
     "monreg call ID METHOD [PARAMS] --schema FILE [--import DIR]... [--json]\n"
     "\n"
     "Call METHOD on the object registered under ID and print its results.\n"
     "METHOD is Interface.method, of an interface that the schema FILE\n"
     "declares and the object implements. The schema is read as the command\n"
     "runs, its imports looked for in each --import DIR, then in\n"
     "/usr/local/include and /usr/include. PARAMS are the parameters in Cap'n\n"
     "Proto's text form, '(by = 2, name = \"x\")'; without PARAMS each has its\n"
     "default. The results are printed on one line in the same form. A\n"
     "schema that does not parse, a method it does not declare, parameters\n"
     "that do not fit and a method whose parameters or results hold\n"
     "capabilities end with status 2; no entry under ID, an entry without\n"
     "object and a call that fails at the object (its message is printed)\n"
     "with status 1.\n"
     "\n"
     "  --schema FILE  The schema that declares the interface.\n"
     "  --import DIR   A folder to import from: /monregd/TeleoMon.capnp is\n"
     "                 DIR/monregd/TeleoMon.capnp. May be given again.\n"
     "  --json         Read PARAMS and print the results as JSON objects\n"
     "                 instead, {\"by\": 2}; 64-bit integers print as strings.\n"},
    {"methods",
     "monreg methods --schema FILE [--import DIR]... [INTERFACE]\n"
     "\n"
     "Print the methods of INTERFACE, those it inherits included, or of every\n"
     "interface that FILE declares, one per line: Interface.method, its\n"
     "parameters and its results, as (name :Type, ...) -> (name :Type, ...).\n"
     "It needs no daemon; the schema is read as call reads it.\n"
     "\n"
     "  --schema FILE  The schema to read.\n"
     "  --import DIR   A folder to import from, as for call.\n"},
    {"fleet", monreg::cli::FleetHelp()},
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
  std::string schema;                   // `call`, `methods`: --schema
  std::vector<std::string> imports;     // `call`, `methods`: each --import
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
    } else if ((line.command == "list" || line.command == "watch" || line.command == "status" ||
                line.command == "call") && arg == "--json") {
      line.json = true;
    } else if ((line.command == "call" || line.command == "methods") &&
               (arg.rfind("--schema", 0) == 0 || arg.rfind("--import", 0) == 0) &&
               (arg.size() == 8 || arg[8] == '=')) {
      const std::string name = arg.substr(0, 8);
      std::string value;
      if (arg.size() > 8) {
        value = arg.substr(9);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      }
      if (value.empty()) {
        line.problem = name + (name == "--schema" ? " needs a FILE" : " needs a DIR");
        return line;
      }
      (name == "--schema" ? line.schema : line.imports.emplace_back()) = value;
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
  } else if ((line.command == "list" || line.command == "status") && operands != 0) {
    line.problem = line.command + " takes no argument";
  } else if (line.command == "watch" && operands > 1) {
    line.problem = "watch takes at most one PREFIX";
  } else if ((line.command == "call" || line.command == "methods") && line.schema.empty()) {
    line.problem = line.command + " needs --schema FILE";
  } else if (line.command == "call" && (operands < 2 || operands > 3)) {
    line.problem = "call takes ID, METHOD and at most one PARAMS";
  } else if (line.command == "methods" && operands > 1) {
    line.problem = "methods takes at most one INTERFACE";
  } else if (line.command != "list" && line.command != "status" && line.command != "watch" &&
             line.command != "help" && line.command != "call" && line.command != "methods" && operands != 1) {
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

// The reader of standard output has gone (`monreg list | head -1`): end
// quietly, as other tools do, by the signal that a closed pipe sends, which
// monreg ignores while it runs so that a broken socket is an error instead.
[[noreturn]] void EndByClosedPipe() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  ::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);  // not reached
}

// Everything monreg prints on standard output goes through here, so that a
// failed write (a full disk, say) is reported and ends with its own status;
// a closed pipe ends monreg quietly.
int Print(std::string_view text) {
  const int error = monreg::cli::WriteStdout(text);
  if (error == 0) return kOk;
  if (error == EPIPE) EndByClosedPipe();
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
  // The TLS files of a tls: address, read now for the same reason.
  try {
    monreg::detail::Connector(address, monreg::DefaultTlsFiles()).prepare();
  } catch (const monreg::BadSettings& e) {
    std::cerr << "monreg: " << e.what() << "\n";
    return kUsage;
  }
  return kOk;
}

// "COMMAND "ID" refused: REASON", from the daemon's reason for refusing a
// call about ID, without the id it repeats ("id "ID" is held by another
// user" reads "held by another user").
std::string RefusalText(const std::string& command, const std::string& id, const std::string& reason) {
  std::string why = reason;
  // The daemon writes the id as `id "ESCAPED" is `, its quotes escaped.
  if (why.rfind("id \"", 0) == 0) {
    size_t i = 4;
    while (i < why.size() && why[i] != '"') i += why[i] == '\\' ? 2 : 1;
    if (why.compare(i, 5, "\" is ") == 0) why = why.substr(i + 5);
  }
  const std::string what = id.empty() && command != "register" && command != "get" && command != "wait"
                               ? command
                               : command + " \"" + EscapeId(id) + "\"";
  return what + " refused: " + why;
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
  // Each pointer is read once: every read counts against the reading limit,
  // which a full registry's list would pass on a second.
  const auto list = response.getIds();
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (auto id : list) ids.emplace_back(id.cStr(), id.size());
  std::sort(ids.begin(), ids.end());
  return ids;
}

using Entry = monreg::Client::Entry;
using Peer = monreg::Client::Peer;

// Every entry with its holder, exporter and age, sorted by id, asked for a
// page at a time, so that a registry of any size lists whole.
std::vector<Entry> ListEntries(monreg::Client& client, kj::WaitScope& waitScope) {
  return client.entries().wait(waitScope);
}

// uid=UID,pid=PID,ADDRESS, "?" for what is unknown; "-" for no process.
std::string PeerText(const std::optional<Peer>& peer) {
  if (!peer) return "-";
  const std::string uid = peer->uid == 0xffffffff ? "?" : std::to_string(peer->uid);
  const std::string pid = peer->pid == 0 ? "?" : std::to_string(peer->pid);
  return "uid=" + uid + ",pid=" + pid + "," + EscapeId(peer->address);
}

void AppendJsonPeer(std::string& out, const std::optional<Peer>& peer) {
  if (!peer) {
    out += "null";
    return;
  }
  out += "{\"uid\": " + (peer->uid == 0xffffffff ? std::string("null") : std::to_string(peer->uid));
  out += ", \"pid\": " + (peer->pid == 0 ? std::string("null") : std::to_string(peer->pid));
  out += ", \"address\": ";
  AppendJsonString(out, peer->address);
  out += "}";
}

std::string Seconds(std::uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

int List(monreg::Client& client, kj::WaitScope& waitScope, const CommandLine& line) {
  std::string out;
  if (line.json) {
    const auto entries = ListEntries(client, waitScope);
    out += "[";
    for (size_t i = 0; i < entries.size(); ++i) {
      out += i == 0 ? "\n  {\"id\": " : ",\n  {\"id\": ";
      AppendJsonString(out, entries[i].id);
      out += entries[i].hasObject ? ", \"object\": true" : ", \"object\": false";
      if (line.longForm) {
        out += ", \"holder\": ";
        AppendJsonPeer(out, entries[i].holder);
        out += ", \"exporter\": ";
        AppendJsonPeer(out, entries[i].exporter);
        out += ", \"ageMs\": " + std::to_string(entries[i].ageMs);
      }
      out += "}";
    }
    out += entries.empty() ? "]\n" : "\n]\n";
  } else if (line.longForm) {
    for (const auto& entry : ListEntries(client, waitScope)) {
      out += EscapeId(entry.id);
      out += entry.hasObject ? "\tobject\t" : "\tnone\t";
      out += (entry.holder ? EscapeId(entry.holder->address) : "-") + "\t" + PeerText(entry.exporter) + "\t" +
             Seconds(entry.ageMs) + "\n";
    }
  } else {
    for (const auto& id : ListIds(client, waitScope)) {
      out += EscapeId(id);
      out += '\n';
    }
  }
  return Print(out);
}

// One look-up tells an absent id from an entry without object.
int Get(monreg::Client& client, kj::WaitScope& waitScope, const std::string& id) {
  const Entry entry = client.lookup(id).wait(waitScope);
  if (!entry.present) {
    std::cerr << "monreg: no entry \"" << EscapeId(id) << "\"\n";
    return kAbsent;
  }
  return Print(EscapeId(id) + (entry.hasObject ? ": holds an object\n" : ": holds no object\n"));
}

// ---------------------------------------------------------------------------
// register.

// Holds the entry through daemon restarts; only the first attempt's failure
// ends the command, so that a mistyped address is reported at once.
int Register(kj::AsyncIoContext& io, const std::string& id) {
  auto failed = kj::newPromiseAndFulfiller<int>();
  bool everRegistered = false;
  bool refusedBefore = false;  // the latest attempt was refused
  auto previous = monreg::Registration::State::Connecting;
  monreg::Registration registration(io, id, kj::heap<HeldObject>(), [&](const monreg::Registration::Change& change) {
    using State = monreg::Registration::State;
    if (change.state == State::Registered) {
      if (everRegistered) std::cerr << "monreg: registered \"" << EscapeId(id) << "\" again\n";
      everRegistered = true;
    } else if (change.state == State::Waiting && !everRegistered) {
      std::cerr << "monreg: " << (change.refused ? RefusalText("register", id, change.reason) : change.reason) << "\n";
      if (failed.fulfiller->isWaiting()) failed.fulfiller->fulfill(change.refused ? int{kRefused} : int{kUnreachable});
    } else if (change.state == State::Waiting && change.refused) {
      // Once registered, a refusal (another user took the id while the
      // daemon restarted) is tried again, and reported once while it lasts.
      if (!refusedBefore) std::cerr << "monreg: " << RefusalText("register", id, change.reason) << "; trying again\n";
    } else if (change.state == State::Waiting && previous == State::Registered) {
      std::cerr << "monreg: " << change.reason << "; reconnecting\n";
    } else if (change.state == State::Replaced) {
      std::cerr << "monreg: another process took \"" << EscapeId(id) << "\"; registering again once it is free\n";
    }
    if (change.state == State::Waiting || change.state == State::Registered) refusedBefore = change.refused;
    previous = change.state;
  });

  auto interrupted = io.unixEventPort.onSignal(SIGINT)
                         .exclusiveJoin(io.unixEventPort.onSignal(SIGTERM))
                         .then([](siginfo_t) { return kOk; });
  return interrupted.exclusiveJoin(kj::mv(failed.promise)).wait(io.waitScope);
}

// ---------------------------------------------------------------------------
// wait.

// Hands each batch of a watch to a function of the command's, and the
// daemon's reason when it ends the watch.
class BatchWatcher final : public monreg::Watcher::Server {
 public:
  using Batch = std::function<void(capnp::List<monreg::Change>::Reader changes, bool initial)>;
  using Ended = std::function<void(const std::string& reason)>;
  BatchWatcher(Batch batch, Ended ended) : batch_(std::move(batch)), ended_(std::move(ended)) {}

  kj::Promise<void> changed(ChangedContext context) override {
    batch_(context.getParams().getChanges(), context.getParams().getInitial());
    return kj::READY_NOW;
  }
  kj::Promise<void> ended(EndedContext context) override {
    ended_(context.getParams().getReason().cStr());
    return kj::READY_NOW;
  }

 private:
  Batch batch_;
  Ended ended_;
};

// One attempt of `wait`: connects, watches the id and resolves true the
// moment it is registered (in the snapshot or later); false when `bound`
// passes first and the snapshot has been seen, or when the daemon ends the
// watch. Fails when the daemon cannot be reached or the connection breaks.
class WaitAttempt final {
  using Connection = monreg::detail::Connection;

 public:
  WaitAttempt(kj::AsyncIoContext& io, const std::string& id) : io_(io), id_(id) {}

  kj::Promise<bool> run(kj::TimePoint deadline) {
    auto registered = kj::newPromiseAndFulfiller<bool>();
    auto initial = kj::newPromiseAndFulfiller<bool>();
    found_ = kj::mv(registered.fulfiller);
    initial_ = kj::mv(initial.fulfiller);
    kj::Timer& timer = io_.provider->getTimer();
    auto watching = Connection::Open(io_, address_).then([this](kj::Own<Connection> connection) {
      connection_ = kj::mv(connection);
      auto request = connection_->registry().castAs<monreg::Directory>().watchRequest();
      request.setPrefix(id_);
      request.setWatcher(kj::heap<BatchWatcher>([this](auto changes, bool isInitial) { heard(changes, isInitial); },
                                                [this](const std::string&) { lost(); }));
      return request.send().then([this](auto response) {
        subscription_ = response.getSubscription();
        return connection_->rpc().onDisconnect().then([]() -> bool {
          kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "the connection broke"));
        });
      });
    });
    // Past the deadline, a check under way may finish its snapshot, for at
    // most a second more.
    auto timedOut = timer.atTime(deadline).then([this, &timer, initial = kj::mv(initial.promise)]() mutable {
      if (seenInitial_) return kj::Promise<bool>(false);
      return timer.timeoutAfter(1 * kj::SECONDS, kj::mv(initial)).then([](bool) { return false; });
    });
    return registered.promise.exclusiveJoin(kj::mv(timedOut)).exclusiveJoin(kj::mv(watching));
  }

 private:
  void heard(capnp::List<monreg::Change>::Reader changes, bool initial) {
    for (auto change : changes) {
      if (change.getId() == id_.c_str() && change.getKind() == monreg::Change::Kind::REGISTERED) if (found_->isWaiting()) found_->fulfill(true);
    }
    if (initial) {
      seenInitial_ = true;
      if (initial_->isWaiting()) initial_->fulfill(true);
    }
  }
  // The daemon ended the watch (it fell behind): the attempt ends, and the
  // next one watches afresh.
  void lost() {
    if (found_->isWaiting()) found_->fulfill(false);
  }

  kj::AsyncIoContext& io_;
  const std::string& id_;
  const std::string address_ = monreg::DefaultAddress();
  kj::Own<Connection> connection_;
  kj::Maybe<monreg::Subscription::Client> subscription_;
  kj::Own<kj::PromiseFulfiller<bool>> found_;
  kj::Own<kj::PromiseFulfiller<bool>> initial_;
  bool seenInitial_ = false;
};

// Watches the id over one connection at a time, made again 0.1 s after any
// failure, until it is registered or the time is up.
int Wait(kj::AsyncIoContext& io, const std::string& id, std::optional<kj::Duration> timeout) {
  constexpr kj::Duration kRetry = 100 * kj::MILLISECONDS;
  constexpr kj::Duration kForEver = 1000000000LL * kj::SECONDS;
  kj::Timer& timer = io.provider->getTimer();
  const kj::TimePoint deadline = timer.now() + (timeout ? *timeout : kForEver);
  std::string problem;
  for (;;) {
    WaitAttempt attempt(io, id);
    bool found = false;
    bool failed = false;
    std::string refusal;
    attempt.run(deadline)
        .then([&](bool registered) { found = registered; },
              [&](kj::Exception&& e) {
                failed = true;
                if (monreg::IsRefusal(e)) refusal = monreg::Reason(e);
                problem = monreg::detail::UnreachableText(monreg::DefaultAddress(), e);
              })
        .wait(io.waitScope);
    if (found) return kOk;
    if (!refusal.empty()) {
      std::cerr << "monreg: " << RefusalText("wait", id, refusal) << "\n";
      return kRefused;
    }
    if (!failed) problem.clear();
    if (timer.now() >= deadline) break;
    if (failed) timer.afterDelay(kj::min(kRetry, deadline - timer.now())).wait(io.waitScope);
  }
  if (problem.empty()) {
    std::cerr << "monreg: timed out waiting for \"" << EscapeId(id) << "\"\n";
    return kAbsent;
  }
  std::cerr << "monreg: timed out waiting for \"" << EscapeId(id) << "\": " << problem << "\n";
  return kUnreachable;
}

// ---------------------------------------------------------------------------
// watch and status.

void AppendChange(std::string& out, const monreg::Client::Change& change, bool initial, bool json) {
  const bool removed = change.kind == monreg::Client::Change::Kind::Removed;
  const char* what = initial ? "present" : removed ? "removed" : "registered";
  if (json) {
    out += "{\"id\": ";
    AppendJsonString(out, change.id);
    out += ", \"change\": \"";
    out += what;
    out += change.hasObject ? "\", \"object\": true}\n" : "\", \"object\": false}\n";
    return;
  }
  out += EscapeId(change.id);
  out += '\t';
  out += what;
  if (!removed) out += change.hasObject ? "\tobject" : "\tnone";
  out += '\n';
}

// Prints every batch as it comes, until a signal or the loss of the
// connection. A watch that monregd ends because monreg fell too far behind
// starts again (the library's), and its fresh snapshot prints as at the
// start, after a line on standard error.
int Watch(kj::AsyncIoContext& io, monreg::Client& client, const CommandLine& line) {
  const bool json = line.json;
  // A failed write (a closed pipe, a full disk) ends the watch with its status.
  auto writeFailed = kj::newPromiseAndFulfiller<int>();
  auto print = [json, &failed = *writeFailed.fulfiller](const std::vector<monreg::Client::Change>& changes,
                                                        bool initial) {
    std::string out;
    for (const auto& change : changes) AppendChange(out, change, initial, json);
    const int status = Print(out);
    if (status != kOk && failed.isWaiting()) failed.fulfill(kj::cp(status));
  };
  auto restart = [json, &failed = *writeFailed.fulfiller](const std::string& reason) {
    std::cerr << "monreg: " << reason << "; watching again\n";
    if (!json) return;
    std::string out = "{\"ended\": ";
    AppendJsonString(out, reason);
    out += "}\n";
    const int status = Print(out);
    if (status != kOk && failed.isWaiting()) failed.fulfill(kj::cp(status));
  };
  auto watch = client.watch(line.operands.empty() ? std::string() : line.operands[0], print, restart)
                   .wait(io.waitScope);
  auto interrupted = io.unixEventPort.onSignal(SIGINT)
                         .exclusiveJoin(io.unixEventPort.onSignal(SIGTERM))
                         .then([](siginfo_t) { return kOk; });
  const auto reportLost = [&client] {
    std::cerr << "monreg: " << monreg::detail::LostConnectionText(client.address()) << "\n";
    return kUnreachable;
  };
  auto lost = client.onDisconnect().then(reportLost, [reportLost](kj::Exception&&) { return reportLost(); });
  return interrupted.exclusiveJoin(kj::mv(lost)).exclusiveJoin(kj::mv(writeFailed.promise)).wait(io.waitScope);
}

int Status(monreg::Client& client, kj::WaitScope& waitScope, const CommandLine& line) {
  const auto status = client.status().wait(waitScope);
  const std::pair<const char*, std::uint64_t> figures[] = {
      {"uptimeMs", status.uptimeMs},
      {"entries", status.entries},
      {"connections", status.connections},
      {"registrations", status.registrations},
      {"removalsClosed", status.removalsClosed},
      {"removalsHeartbeat", status.removalsHeartbeat},
      {"peersCutOff", status.peersCutOff},
      {"watches", status.watches},
      {"refusals", status.refusals},
      {"tlsHandshakesFailed", status.tlsHandshakesFailed},
      {"connectionsRefused", status.connectionsRefused},
      {"logRecordsDropped", status.logRecordsDropped},
      {"logRecordsLeftOut", status.logRecordsLeftOut},
  };
  const auto& l = status.limits;
  const std::pair<const char*, std::uint64_t> limits[] = {
      {"maxIdBytes", l.maxIdBytes},
      {"maxEntries", l.maxEntries},
      {"maxTotalIdBytes", l.maxTotalIdBytes},
      {"entriesPerUser", l.entriesPerUser},
      {"idBytesPerUser", l.idBytesPerUser},
      {"callsPerUser", l.callsPerUser},
      {"connectionsPerUser", l.connectionsPerUser},
      {"watchesPerUser", l.watchesPerUser},
      {"rootExempt", l.rootExempt ? 1u : 0u},
      {"maxMessageBytes", l.maxMessageBytes},
      {"maxQueuedBytes", l.maxQueuedBytes},
      {"metricsConnectionsPerUser", l.metricsConnectionsPerUser},
      {"maxMetricsConnections", l.maxMetricsConnections},
      {"metricsWriteTimeoutMs", l.metricsWriteTimeoutMs},
      {"bytesPerUser", l.bytesPerUser},
      {"maxHeldBytes", l.maxHeldBytes},
      {"tlsHandshakes", l.tlsHandshakes},
      {"tlsHandshakesPerSource", l.tlsHandshakesPerSource},
  };
  std::string out;
  if (line.json) {
    out += "{\"version\": ";
    AppendJsonString(out, status.version);
    for (const auto& [name, value] : figures) out += ", \"" + std::string(name) + "\": " + std::to_string(value);
    out += ", \"limits\": {";
    for (size_t i = 0; i < std::size(limits); ++i) {
      const auto& [name, value] = limits[i];
      out += std::string(i == 0 ? "\"" : ", \"") + name + "\": ";
      out += name == std::string_view("rootExempt") ? (value != 0 ? "true" : "false") : std::to_string(value);
    }
    out += "}}\n";
  } else {
    out += "version\t" + EscapeId(status.version) + "\n";
    for (const auto& [name, value] : figures) out += std::string(name) + "\t" + std::to_string(value) + "\n";
    for (const auto& [name, value] : limits) out += "limit." + std::string(name) + "\t" + std::to_string(value) + "\n";
  }
  return Print(out);
}

// ---------------------------------------------------------------------------
// call and methods.

int Methods(const CommandLine& line) {
  try {
    const monreg::cli::RuntimeSchema schema(line.schema, line.imports);
    return Print(schema.describeMethods(line.operands.empty() ? std::string() : line.operands[0]));
  } catch (const monreg::cli::CallUsageError& e) {
    std::cerr << "monreg: " << e.what() << "\n";
    return kUsage;
  }
}

// The schema, the method and the parameters are checked before monreg
// connects: each mistake of the caller's is a usage error, whatever the
// registry holds and whether the daemon runs.
int Call(kj::AsyncIoContext& io, const CommandLine& line) {
  const std::string& id = line.operands[0];
  const std::string& name = line.operands[1];
  const auto format = line.json ? monreg::cli::ValueFormat::Json : monreg::cli::ValueFormat::Text;
  try {
    const monreg::cli::RuntimeSchema schema(line.schema, line.imports);
    const auto method = schema.findMethod(name);
    const std::string params = line.operands.size() > 2 ? line.operands[2] : std::string();
    // A parameter struct of nothing but the checks, before anything is asked.
    capnp::MallocMessageBuilder scratch;
    monreg::cli::ReadParams(scratch.initRoot<capnp::DynamicStruct>(method.method.getParamType()), params, format);

    monreg::Client client(io);
    kj::WaitScope& waitScope = io.waitScope;
    Entry entry = client.lookup(id).wait(waitScope);
    if (!entry.present || !entry.obj) {
      std::cerr << "monreg: " << (entry.present ? "the entry \"" : "no entry \"") << EscapeId(id)
                << (entry.present ? "\" holds no object\n" : "\"\n");
      return kAbsent;
    }
    std::string results;
    kj::Maybe<kj::Exception> failed;
    monreg::cli::CallMethod(*entry.obj, method, params, format)
        .then([&](std::string text) { results = std::move(text); }, [&](kj::Exception&& e) { failed = kj::mv(e); })
        .wait(waitScope);
    KJ_IF_MAYBE(failure, failed) {
      // A failure that did not come from the far side is the loss of the daemon.
      if (failure->getType() == kj::Exception::Type::DISCONNECTED &&
          monreg::cli::ExceptionText(*failure) == failure->getDescription().cStr()) {
        throw kj::mv(*failure);
      }
      if (failure->getType() == kj::Exception::Type::UNIMPLEMENTED) {
        std::cerr << "monreg: the object under \"" << EscapeId(id) << "\" does not implement " << name << "\n";
      } else {
        std::cerr << "monreg: " << name << " failed: " << monreg::cli::ExceptionText(*failure) << "\n";
      }
      return kAbsent;
    }
    return Print(results + "\n");
  } catch (const monreg::cli::CallUsageError& e) {
    std::cerr << "monreg: " << e.what() << "\n";
    return kUsage;
  }
}

// ---------------------------------------------------------------------------

int Run(const std::vector<std::string>& args) {
  const CommandLine line = Parse(args);
  if (!line.problem.empty()) return Usage(line);
  if (line.version) return Print("monreg " MONREG_VERSION "\n");
  if (line.help || line.command == "help") return Help(line);
  if (line.command == "methods") return Methods(line);
  if (const int status = CheckAddress(monreg::DefaultAddress()); status != kOk) return status;

  // Signals are taken from the event loop, so they must be captured before it exists.
  if (line.command == "register" || line.command == "watch") {
    kj::UnixEventPort::captureSignal(SIGINT);
    kj::UnixEventPort::captureSignal(SIGTERM);
  }
  auto io = kj::setupAsyncIo();
  try {
    if (line.command == "register") return Register(io, line.operands[0]);
    if (line.command == "wait") return Wait(io, line.operands[0], line.timeout);
    if (line.command == "call") return Call(io, line);
    monreg::Client client(io);
    if (line.command == "list") return List(client, io.waitScope, line);
    if (line.command == "watch") return Watch(io, client, line);
    if (line.command == "status") return Status(client, io.waitScope, line);
    return Get(client, io.waitScope, line.operands[0]);
  } catch (const monreg::BadSettings& e) {
    std::cerr << "monreg: " << e.what() << "\n";
    return kUsage;
  } catch (const monreg::Unreachable& e) {
    std::cerr << "monreg: " << e.what() << "\n";
    return kUnreachable;
  } catch (const kj::Exception& e) {
    if (monreg::IsRefusal(e)) {
      const std::string id = line.operands.empty() ? std::string() : line.operands[0];
      std::cerr << "monreg: " << RefusalText(line.command, id, monreg::Reason(e)) << "\n";
      return kRefused;
    }
    std::cerr << "monreg: monregd failed the request: " << monreg::Reason(e) << "\n";
    return kUnreachable;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::strcmp(argv[1], "fleet") == 0) {
    return monreg::cli::Fleet(std::vector<std::string>(argv + 2, argv + argc));
  }
  return Run(std::vector<std::string>(argv + 1, argv + argc));
}
