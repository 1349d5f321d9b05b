// A watching process for the daemon's tests. Does what its arguments say and
// then holds everything until it is killed:
//   print PREFIX        watches PREFIX and prints each batch: a line "initial N"
//                       or "batch N", then one line per change, "ID registered
//                       object", "ID registered none" or "ID removed"
//   count COUNT PREFIX  opens COUNT watches of PREFIX, then prints "watching
//                       COUNT", or "refused after K: REASON" at the first refusal
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "monregd/Client.h"

namespace {

void Print(const std::vector<monreg::Client::Change>& changes, bool initial) {
  std::printf("%s %zu\n", initial ? "initial" : "batch", changes.size());
  for (const auto& change : changes) {
    const bool removed = change.kind == monreg::Client::Change::Kind::Removed;
    std::printf("%s %s\n", change.id.c_str(), removed ? "removed" : change.hasObject ? "registered object" : "registered none");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  auto io = kj::setupAsyncIo();
  monreg::Client client(io);
  auto& ws = io.waitScope;
  std::vector<monreg::Client::Watch> watches;

  if (args[0] == "print" && args.size() == 2) {
    watches.push_back(client.watch(args[1], Print).wait(ws));
  } else if (args[0] == "count" && args.size() == 3) {
    const int count = std::atoi(args[1].c_str());
    for (int i = 0; i < count; ++i) {
      KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] {
        watches.push_back(client.watch(args[2], [](const auto&, bool) {}).wait(ws));
      })) {
        std::printf("refused after %d: %s\n", i, e->getDescription().cStr());
        std::fflush(stdout);
        kj::NEVER_DONE.wait(ws);
      }
    }
    std::printf("watching %d\n", count);
  } else {
    return 2;
  }
  std::fflush(stdout);
  kj::NEVER_DONE.wait(ws);
}
