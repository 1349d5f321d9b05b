// An owner process for the daemon's tests. Does what its arguments say, prints
// "ready", then holds everything until it is killed:
//   register ID...        one object of its own under each ID
//   same-object ID...     one object of its own under every ID
//   twice ID              the same object twice under ID
//   relay NEW FROM        registers under NEW what get(FROM) returns
//   relay-pipelined NEW FROM   the same, passing get's result before it arrives
//   registry ID           registers the registry itself under ID
//   many COUNT PREFIX     COUNT objects under PREFIX0, PREFIX1, ...
//   idle COUNT            COUNT clients of its own, each with the registry
//                         looked up, that register nothing
//   promised COUNT PREFIX MS   COUNT registers sent at once whose objects are
//                         promises, resolved MS milliseconds later
//   serve                 nothing at first; then answers the commands on its
//                         standard input with one line each (see Serve below)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// The text of a failed call, as the daemon gave it.
std::string Reason(const kj::Exception& e) {
  std::string text(e.getDescription().cStr());
  const std::string prefix = "remote exception: ";
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// The id `fill` registers as number `i`: PREFIX, the number, and dots up to
// `width` bytes.
std::string FillId(const std::string& prefix, int i, size_t width) {
  std::string id = prefix + std::to_string(i);
  if (id.size() < width) id.append(width - id.size(), '.');
  return id;
}

// Commands, one a line, each answered with one line:
//   register ID | none ID      "ok", or "error: TEXT" (the daemon's reason)
//   get ID                     "object", "none", or "error: TEXT"
//   list                       "ids COUNT", or "error: TEXT"
//   fill COUNT PREFIX WIDTH [object]
//                              COUNT entries (FillId) without object, or each
//                              with one of its own; a window of calls in
//                              flight: "ok COUNT", or "error after K: TEXT"
//                              at the first refusal
//   hold COUNT ID              sends COUNT registers of ID whose object is a
//                              promise never resolved: "ok" once sent
// The event loop runs meanwhile, so the daemon's heartbeat is answered.
class Serve {
 public:
  Serve(kj::AsyncIoContext& io, monreg::Client& client)
      : client_(client), input_(io.lowLevelProvider->wrapInputFd(0)) {}

  kj::Promise<void> run() {
    return readLine().then([this](kj::Maybe<std::string> line) -> kj::Promise<void> {
      KJ_IF_MAYBE(l, line) {
        return answer(*l).then([this](std::string reply) {
          std::printf("%s\n", reply.c_str());
          std::fflush(stdout);
          return run();
        });
      }
      return kj::READY_NOW;
    });
  }

 private:
  kj::Promise<kj::Maybe<std::string>> readLine() {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return kj::Maybe<std::string>(kj::mv(line));
    }
    return input_->tryRead(chunk_, 1, sizeof chunk_).then([this](size_t n) -> kj::Promise<kj::Maybe<std::string>> {
      if (n == 0) return kj::Maybe<std::string>(nullptr);
      buffer_.append(chunk_, n);
      return readLine();
    });
  }

  kj::Promise<std::string> answer(const std::string& line) {
    std::vector<std::string> words;
    for (size_t at = 0; at <= line.size();) {
      const size_t end = std::min(line.find(' ', at), line.size());
      words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    const std::string& command = words.at(0);
    auto failed = [](kj::Exception&& e) { return "error: " + Reason(e); };
    if (command == "register" || command == "none") {
      auto request = client_.registry().registerRequest();
      request.setId(words.at(1));
      if (command == "register") request.setObj(kj::heap<Object>());
      return request.send().then([](auto) -> std::string { return "ok"; }, failed);
    }
    if (command == "get") {
      auto request = client_.registry().getRequest();
      request.setId(words.at(1));
      return request.send().then([](auto r) -> std::string { return r.hasObj() ? "object" : "none"; }, failed);
    }
    if (command == "list") {
      return client_.registry().listRequest().send().then(
          [](auto r) { return "ids " + std::to_string(r.getIds().size()); }, failed);
    }
    if (command == "fill") {
      fill_ = Fill();
      fill_.count = std::stoi(words.at(1));
      fill_.prefix = words.at(2);
      fill_.width = std::stoul(words.at(3));
      fill_.objects = words.size() > 4 && words[4] == "object";
      return fillNext();
    }
    if (command == "hold") {
      for (int i = 0; i < std::stoi(words.at(1)); ++i) {
        auto paf = kj::newPromiseAndFulfiller<TeleoMon::T::Client>();
        auto request = client_.registry().registerRequest();
        request.setId(words.at(2));
        request.setObj(kj::mv(paf.promise));
        held_.add(request.send().ignoreResult().then([] {}, [](kj::Exception&&) {}).eagerlyEvaluate(nullptr));
        fulfillers_.add(kj::mv(paf.fulfiller));
      }
      return std::string("ok");
    }
    return std::string("error: unknown command");
  }

  // Registers fill_'s entries with a window of calls in flight; stops
  // sending at the first refusal.
  struct Fill {
    int count = 0;
    std::string prefix;
    size_t width = 0;
    bool objects = false;
    int sent = 0, done = 0;
    kj::Maybe<std::string> error;
  };
  kj::Promise<std::string> fillNext() {
    constexpr int kWindow = 64;
    kj::Vector<kj::Promise<void>> calls;
    while (fill_.sent < fill_.count && calls.size() < kWindow) {
      auto request = client_.registry().registerRequest();
      request.setId(FillId(fill_.prefix, fill_.sent++, fill_.width));
      if (fill_.objects) request.setObj(kj::heap<Object>());
      calls.add(request.send().then([this](auto) { ++fill_.done; },
                                    [this](kj::Exception&& e) {
                                      if (fill_.error == nullptr) fill_.error = Reason(e);
                                    }));
    }
    return kj::joinPromises(calls.releaseAsArray()).then([this]() -> kj::Promise<std::string> {
      KJ_IF_MAYBE(e, fill_.error) { return "error after " + std::to_string(fill_.done) + ": " + *e; }
      if (fill_.sent == fill_.count) return "ok " + std::to_string(fill_.done);
      return fillNext();
    });
  }

  monreg::Client& client_;
  kj::Own<kj::AsyncInputStream> input_;
  char chunk_[4096];
  std::string buffer_;
  Fill fill_;
  kj::Vector<kj::Promise<void>> held_;
  kj::Vector<kj::Own<kj::PromiseFulfiller<TeleoMon::T::Client>>> fulfillers_;
};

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
  } else if (command == "serve") {
    std::printf("ready\n");
    std::fflush(stdout);
    Serve serve(io, client);
    serve.run().wait(ws);
    return 0;
  } else if (command == "many") {
    const int count = std::atoi(args.at(1).c_str());
    for (int i = 0; i < count; ++i) Register(client, ws, args.at(2) + std::to_string(i), kj::heap<Object>());
  } else if (command == "idle") {
    std::vector<std::unique_ptr<monreg::Client>> clients;
    for (int i = 0, count = std::atoi(args.at(1).c_str()); i < count; ++i) {
      clients.push_back(std::make_unique<monreg::Client>(io));
      clients.back()->registry().listRequest().send().wait(ws);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    kj::NEVER_DONE.wait(ws);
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
