// An owner process for the daemon's tests. Does what its arguments say, prints
// "ready", then holds everything until it is killed:
//   register ID...        one object of its own under each ID
//   same-object ID...     one object of its own under every ID
//   twice ID              the same object twice under ID
//   relay NEW FROM        registers under NEW what get(FROM) returns
//   relay-pipelined NEW FROM   the same, passing get's result before it arrives
//   registry ID           registers the registry itself under ID
//   many COUNT PREFIX     COUNT objects under PREFIX0, PREFIX1, ...
//   promised COUNT PREFIX MS   COUNT registers sent at once whose objects are
//                         promises, resolved MS milliseconds later
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "monregd/Client.h"

namespace {

class Object final : public TeleoMon::T::Server {};

void Register(monreg::Client& client, kj::WaitScope& ws, const std::string& id, TeleoMon::T::Client obj) {
  auto request = client.registry().registerRequest();
  request.setId(id);
  request.setObj(kj::mv(obj));
  request.send().wait(ws);
}

TeleoMon::T::Client Get(monreg::Client& client, kj::WaitScope& ws, const std::string& id) {
  auto request = client.registry().getRequest();
  request.setId(id);
  return request.send().wait(ws).getObj();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  auto io = kj::setupAsyncIo();
  monreg::Client client(io);
  auto& ws = io.waitScope;
  const std::string& command = args[0];

  if (command == "register") {
    for (size_t i = 1; i < args.size(); ++i) Register(client, ws, args[i], kj::heap<Object>());
  } else if (command == "same-object" || command == "twice") {
    TeleoMon::T::Client obj = kj::heap<Object>();
    for (size_t i = 1; i < args.size(); ++i) Register(client, ws, args[i], obj);
    if (command == "twice") Register(client, ws, args.at(1), obj);
  } else if (command == "relay") {
    Register(client, ws, args.at(1), Get(client, ws, args.at(2)));
  } else if (command == "relay-pipelined") {
    auto get = client.registry().getRequest();
    get.setId(args.at(2));
    auto pending = get.send();
    auto request = client.registry().registerRequest();
    request.setId(args.at(1));
    request.setObj(pending.getObj());
    request.send().wait(ws);
  } else if (command == "registry") {
    Register(client, ws, args.at(1), client.registry().castAs<TeleoMon::T>());
  } else if (command == "many") {
    const int count = std::atoi(args.at(1).c_str());
    for (int i = 0; i < count; ++i) Register(client, ws, args.at(2) + std::to_string(i), kj::heap<Object>());
  } else if (command == "promised") {
    const int count = std::atoi(args.at(1).c_str());
    kj::Vector<kj::Own<kj::PromiseFulfiller<TeleoMon::T::Client>>> objects;
    kj::Vector<kj::Promise<void>> calls;
    for (int i = 0; i < count; ++i) {
      auto promise = kj::newPromiseAndFulfiller<TeleoMon::T::Client>();
      objects.add(kj::mv(promise.fulfiller));
      auto request = client.registry().registerRequest();
      request.setId(args.at(2) + std::to_string(i));
      request.setObj(TeleoMon::T::Client(kj::mv(promise.promise)));
      calls.add(request.send().ignoreResult());
    }
    io.provider->getTimer().afterDelay(std::atoi(args.at(3).c_str()) * kj::MILLISECONDS).wait(ws);
    for (auto& object : objects) object->fulfill(kj::heap<Object>());
    kj::joinPromises(calls.releaseAsArray()).wait(ws);
  } else {
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  kj::NEVER_DONE.wait(ws);
}
