/*
 * Parses the arguments of the fleet commands, checks them in full before any connection is made,
 * and runs the one asked for against the catalogue. Each command returns a status, and failures to
 * reach the catalogue arrive as exceptions that Fleet turns into one. list, hosts and get fetch
 * everything first and print once, so a failed fetch leaves standard output empty. watch stays on
 * the event loop instead and prints batch by batch until a signal, a lost catalogue or a failed
 * write ends it.
 */
#include "Fleet.h"

#include <kj/async-unix.h>
#include <signal.h>

#include <cstring>
#include <iostream>
#include <optional>

#include "CliOutput.h"
#include "monregd/Catalogue.h"

namespace monreg::cli {
namespace {

// kNone is for a get that no object answered; a list or hosts with nothing to show is still kOk.
constexpr int kOk = 0, kNone = 1, kUsage = 2, kUnreachable = 3, kWriteFailed = 4;

// The synopsis, after a bad command line.
constexpr const char* kFleetUsage =
    "usage: monreg fleet list [PREFIX] [--json]\n"
    "       monreg fleet hosts [--json]\n"
    "       monreg fleet get ID [--host HOST]\n"
    "       monreg fleet watch [PREFIX] [--json]\n"
    "monreg: see \"monreg help fleet\"\n";

constexpr std::string_view kFleetHelp =
    "monreg fleet list|hosts|get|watch [ARGUMENT] [OPTION]...\n"
    "\n"
    "Read the fleet's catalogue: every host's entries, which\n"
    "monreg-catalogue(8) mirrors into etcd from each host's daemon.\n"
    "MONREG_CATALOGUE names the etcd cluster (etcd:URL[,URL...]), and\n"
    "MONREG_CATALOGUE_CA, _CERT and _KEY (default MONREGD_TLS_CA, _CERT and\n"
    "_KEY) its client TLS. An unreachable catalogue is status 3, naming it.\n"
    "\n"
    "  list [PREFIX] [--json]\n"
    "      Print ID<TAB>HOST<TAB>object|none for each entry whose id starts\n"
    "      with PREFIX, by id then host, ids and hosts escaped as list\n"
    "      escapes them. --json: one JSON array instead, an element {\"id\",\n"
    "      \"host\", \"endpoint\", \"object\", \"holder\", \"since\"} per entry.\n"
    "  hosts [--json]\n"
    "      Print HOST<TAB>ENDPOINT<TAB>VERSION for each host. --json: one\n"
    "      JSON array instead, of {\"host\", \"endpoint\", \"version\",\n"
    "      \"since\"}.\n"
    "  get ID [--host HOST]\n"
    "      Look ID up on its host's daemon over mutual TLS (the\n"
    "      MONREGD_TLS_* files), this host's entry first\n"
    "      (MONREG_CATALOGUE_HOST, else the host name), then the most\n"
    "      recently registered, call the object, and print the host whose\n"
    "      object answered; status 1 when none did, each host tried named on\n"
    "      standard error. --host HOST: the entry of HOST alone.\n"
    "  watch [PREFIX] [--json]\n"
    "      Print ID<TAB>HOST<TAB>present|registered|removed[<TAB>object|none]\n"
    "      for each change until SIGINT or SIGTERM; resume from the last\n"
    "      revision seen when its member goes, and print a new batch of\n"
    "      present lines after a compaction. --json: a JSON object per line\n"
    "      instead, {\"id\", \"host\", \"change\", \"object\"}.\n";

// Returns the status, so that a caller can report and leave in one statement. Standard output
// stays untouched, unlike for --help, which prints there and succeeds.
int Usage(const std::string& problem) {
  std::cerr << "monreg: fleet: " << problem << "\n" << kFleetUsage;
  return kUsage;
}

// A failed write, say to a full disk or a closed pipe, has a status of its own, so that a script
// does not take cut output for a complete answer.
int Print(std::string_view text) {
  const int error = WriteStdout(text);
  if (error == 0) return kOk;
  std::cerr << "monreg: cannot write standard output: " << std::strerror(error) << "\n";
  return kWriteFailed;
}

// The command line once parsed. An empty command means that none was given, and an empty host that
// get may try every host.
struct FleetLine {
  std::string command;
  std::vector<std::string> operands;
  bool json = false;
  std::string host;
};

// Ids go out JSON-escaped rather than through EscapeId, so that a JSON parser gives back a valid
// UTF-8 id unchanged. object is a JSON boolean and since a bare number.
void AppendEntryJson(std::string& out, const Catalogue::Entry& entry) {
  out += "{\"id\": ";
  AppendJsonString(out, entry.id);
  out += ", \"host\": ";
  AppendJsonString(out, entry.host);
  out += ", \"endpoint\": ";
  AppendJsonString(out, entry.endpoint);
  out += entry.object ? ", \"object\": true" : ", \"object\": false";
  out += ", \"holder\": ";
  AppendJsonString(out, entry.holder);
  out += ", \"since\": " + std::to_string(entry.sinceMs) + "}";
}

int List(Catalogue& catalogue, const FleetLine& line) {
  // Without an operand the prefix is empty, which every id starts with.
  const auto entries = catalogue.list(line.operands.empty() ? std::string() : line.operands[0]);
  std::string out;
  if (line.json) {
    out += "[";
    for (size_t i = 0; i < entries.size(); ++i) {
      // The separator goes before each element, so no comma trails. No entries give "[]", while
      // one gives its object on an indented line between the brackets.
      out += i == 0 ? "\n  " : ",\n  ";
      AppendEntryJson(out, entries[i]);
    }
    out += entries.empty() ? "]\n" : "\n]\n";
  } else {
    for (const auto& entry : entries) {
      out += EscapeId(entry.id) + "\t" + EscapeId(entry.host) + "\t" + (entry.object ? "object" : "none") + "\n";
    }
  }
  return Print(out);
}

int Hosts(Catalogue& catalogue, const FleetLine& line) {
  const auto hosts = catalogue.hosts();
  std::string out;
  if (line.json) {
    out += "[";
    for (size_t i = 0; i < hosts.size(); ++i) {
      out += i == 0 ? "\n  {\"host\": " : ",\n  {\"host\": ";
      AppendJsonString(out, hosts[i].host);
      out += ", \"endpoint\": ";
      AppendJsonString(out, hosts[i].endpoint);
      out += ", \"version\": ";
      AppendJsonString(out, hosts[i].version);
      out += ", \"since\": " + std::to_string(hosts[i].sinceMs) + "}";
    }
    out += hosts.empty() ? "]\n" : "\n]\n";
  } else {
    for (const auto& host : hosts) {
      // The endpoint and version are escaped too: they come from records that other hosts wrote,
      // and a tab or newline in one would break the columns.
      out += EscapeId(host.host) + "\t" + EscapeId(host.endpoint) + "\t" + EscapeId(host.version) + "\n";
    }
  }
  return Print(out);
}

int Get(kj::AsyncIoContext& io, Catalogue& catalogue, const FleetLine& line) {
  std::vector<std::string> problems;
  // Fleet has already refused a get without an ID, so operands[0] exists.
  const auto found = catalogue.get(line.operands[0], line.host, DefaultTlsFiles(), &problems);
  // Printed even when a later host answered, so that the user sees which were passed over;
  // standard output carries only the host that did.
  for (const std::string& problem : problems) std::cerr << "monreg: fleet get: " << problem << "\n";
  if (!found) return kNone;
  (void)io;
  return Print(EscapeId(found->host) + "\n");
}

int Watch(kj::AsyncIoContext& io, Catalogue& catalogue, const FleetLine& line) {
  // The callback has no way to return a status, so a failed write is passed through this promise,
  // which the final wait also listens to.
  auto writeFailed = kj::newPromiseAndFulfiller<int>();
  auto& failed = *writeFailed.fulfiller;
  const bool json = line.json;
  auto watching = catalogue.watch(line.operands.empty() ? std::string() : line.operands[0],
                                  [json, &failed](const std::vector<Catalogue::Change>& changes, bool initial) {
    std::string out;
    for (const auto& change : changes) {
      const bool removed = change.kind == Catalogue::Change::Kind::Removed;
      // The first batch is the state found, not news, so initial outranks the kind of change and
      // each of its lines says present.
      const char* what = initial ? "present" : removed ? "removed" : "registered";
      if (json) {
        out += "{\"id\": ";
        AppendJsonString(out, change.entry.id);
        out += ", \"host\": ";
        AppendJsonString(out, change.entry.host);
        out += ", \"change\": \"" + std::string(what) + "\"";
        // A removed entry has no object to speak of, so its line ends after the change: two tabs
        // in text instead of three.
        if (!removed) out += change.entry.object ? ", \"object\": true" : ", \"object\": false";
        out += "}\n";
      } else {
        out += EscapeId(change.entry.id) + "\t" + EscapeId(change.entry.host) + "\t" + what;
        if (!removed) out += change.entry.object ? "\tobject" : "\tnone";
        out += "\n";
      }
    }
    const int status = Print(out);
    // The first failure settles the status; after that isWaiting is false and later ones leave it
    // alone.
    if (status != kOk && failed.isWaiting()) failed.fulfill(kj::cp(status));
  });
  // Handling the error here turns a lost watch into a value like the other two endings, so all
  // three can be joined as promises of a status.
  auto lost = watching.then([] { return kOk; }, [&catalogue](kj::Exception&& e) {
    std::cerr << "monreg: " << e.getDescription().cStr() << "\n";
    (void)catalogue;
    return kUnreachable;
  });
  // Being interrupted is the normal way to end a watch, hence status 0.
  auto interrupted = io.unixEventPort.onSignal(SIGINT)
                         .exclusiveJoin(io.unixEventPort.onSignal(SIGTERM))
                         .then([](siginfo_t) { return kOk; });
  // Whichever ending comes first gives the status, and exclusiveJoin cancels the others. The wait
  // runs the event loop, and with it the callback above.
  return interrupted.exclusiveJoin(kj::mv(lost)).exclusiveJoin(kj::mv(writeFailed.promise)).wait(io.waitScope);
}

}  // namespace

std::string_view FleetHelp() { return kFleetHelp; }

// Options may stand before, between or after the operands. Arguments are read left to right, so
// --help wins over mistakes to its right but not over an unknown option to its left.
int Fleet(const std::vector<std::string>& args) {
  FleetLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return Print(kFleetHelp);
    if (arg == "--json") {
      line.json = true;
    } else if (arg == "--host") {
      if (i + 1 == args.size()) return Usage("--host needs a HOST");
      // The increment consumes the value, which would otherwise be read again as a command or
      // operand.
      line.host = args[++i];
    } else if (arg.rfind("--", 0) == 0) {
      // Two dashes make an option. Apart from -h, a word with a single dash is an ordinary one, so
      // "get -x" looks up the id -x.
      return Usage("unknown option " + arg);
    } else if (line.command.empty()) {
      line.command = arg;
    } else {
      line.operands.push_back(arg);
    }
  }
  const bool known = line.command == "list" || line.command == "hosts" || line.command == "get" ||
                     line.command == "watch";
  if (!known) return Usage(line.command.empty() ? "a command is needed" : "unknown command " + line.command);
  // hosts takes no operand, list and watch an optional prefix. For get this is the upper limit,
  // and the next check makes its ID compulsory.
  const size_t maxOperands = line.command == "hosts" ? 0 : 1;
  if (line.operands.size() > maxOperands) return Usage("too many operands");
  if (line.command == "get" && line.operands.empty()) return Usage("get needs an ID");
  if (!line.host.empty() && line.command != "get") return Usage("--host is for get");
  if (line.json && line.command == "get") return Usage("--json is not for get");

  // Signals must be captured before onSignal can wait for them, and doing it before connecting
  // keeps one that arrives meanwhile for Watch to see. The other commands leave the default action
  // in place, so Ctrl-C ends them at once.
  if (line.command == "watch") {
    kj::UnixEventPort::captureSignal(SIGINT);
    kj::UnixEventPort::captureSignal(SIGTERM);
  }
  // Declared outside the try block, so that the event loop outlives the catalogue built on it.
  auto io = kj::setupAsyncIo();
  try {
    Catalogue catalogue(io);
    if (line.command == "list") return List(catalogue, line);
    if (line.command == "hosts") return Hosts(catalogue, line);
    if (line.command == "get") return Get(io, catalogue, line);
    return Watch(io, catalogue, line);
  } catch (const CatalogueUnreachable& e) {
    std::cerr << "monreg: " << e.what() << "\n";
    return kUnreachable;
  } catch (const kj::Exception& e) {
    // Errors raised by the event loop's own calls get the same status as an unreachable catalogue,
    // but a wording that claims only a failure.
    std::cerr << "monreg: the catalogue failed: " << e.getDescription().cStr() << "\n";
    return kUnreachable;
  }
}

}  // namespace monreg::cli
