// monreg: the command-line client of monregd, for people and shell scripts.
#include <signal.h>

#include <kj/async-unix.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "monregd/Client.h"

namespace {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kAbsent = 1;       // `get`: no entry under the id
constexpr int kUsage = 2;        // bad command line
constexpr int kUnreachable = 3;  // no daemon, or the connection to it broke

constexpr const char* kUsageText =
    "usage: monreg COMMAND [ARGUMENT]\n"
    "\n"
    "Commands:\n"
    "  list           print the registered ids, one per line, in no particular order\n"
    "  get ID         say whether ID is registered and whether its entry holds an object\n"
    "  register ID    register an object owned by this process under ID and hold it\n"
    "                 until interrupted (SIGINT or SIGTERM), which removes the entry\n"
    "  help           print this text\n"
    "\n"
    "Environment:\n"
    "  MONREGD_ADDRESS  the daemon's endpoint, HOST:PORT or unix:PATH\n"
    "                   (default 127.0.0.1:48620)\n"
    "\n"
    "Exit status: 0 success; 1 `get` found no entry; 2 bad command line;\n"
    "3 the daemon cannot be reached or the connection to it broke.\n";

// The object `register` holds: it has no methods; its existence is the point.
class HeldObject final : public TeleoMon::T::Server {};

int Usage(std::string_view problem) {
  std::cerr << "monreg: " << problem << "\n" << kUsageText;
  return kUsage;
}

std::vector<std::string> ListIds(monreg::Client& client, kj::WaitScope& waitScope) {
  auto response = client.registry().listRequest(capnp::MessageSize{4, 0}).send().wait(waitScope);
  std::vector<std::string> ids;
  ids.reserve(response.getIds().size());
  for (auto id : response.getIds()) ids.emplace_back(id.cStr(), id.size());
  return ids;
}

int List(monreg::Client& client, kj::WaitScope& waitScope) {
  std::string out;
  for (const auto& id : ListIds(client, waitScope)) {
    out += id;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kOk;
}

// `get` alone cannot tell an absent id from an entry without object; the list
// can.
int Get(monreg::Client& client, kj::WaitScope& waitScope, const std::string& id) {
  const auto ids = ListIds(client, waitScope);
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
    std::cerr << "monreg: no entry \"" << id << "\"\n";
    return kAbsent;
  }
  auto request = client.registry().getRequest();
  request.setId(id);
  const bool holds = request.send().wait(waitScope).hasObj();
  std::cout << id << (holds ? ": holds an object\n" : ": holds no object\n");
  return kOk;
}

int Register(kj::AsyncIoContext& io, monreg::Client& client, const std::string& id) {
  auto request = client.registry().registerRequest();
  request.setId(id);
  request.setObj(kj::heap<HeldObject>());
  request.send().wait(io.waitScope);

  auto interrupted = io.unixEventPort.onSignal(SIGINT)
                         .exclusiveJoin(io.unixEventPort.onSignal(SIGTERM))
                         .then([](siginfo_t) { return kOk; });
  auto lost = client.onDisconnect().then(
      [] {
        std::cerr << "monreg: lost the connection to monregd\n";
        return kUnreachable;
      },
      [](kj::Exception&&) {
        std::cerr << "monreg: lost the connection to monregd\n";
        return kUnreachable;
      });
  return interrupted.exclusiveJoin(kj::mv(lost)).wait(io.waitScope);
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("no command given");
  const std::string& command = args[0];
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsageText;
    return kOk;
  }
  const bool takesId = command == "get" || command == "register";
  if (command != "list" && !takesId) return Usage("unknown command \"" + command + "\"");
  if (args.size() != (takesId ? 2u : 1u)) {
    return Usage(takesId ? command + " takes one ID" : command + " takes no argument");
  }

  // Signals are taken from the event loop, so they must be captured before it exists.
  if (command == "register") {
    kj::UnixEventPort::captureSignal(SIGINT);
    kj::UnixEventPort::captureSignal(SIGTERM);
  }
  auto io = kj::setupAsyncIo();
  try {
    monreg::Client client(io);
    if (command == "list") return List(client, io.waitScope);
    if (command == "get") return Get(client, io.waitScope, args[1]);
    return Register(io, client, args[1]);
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
