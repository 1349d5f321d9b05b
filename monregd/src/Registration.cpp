#include "monregd/Registration.h"

#include <unistd.h>

#include <capnp/rpc-twoparty.h>
#include "Connect.h"

#include <chrono>

namespace monreg {
namespace {

// splitmix64: enough to spread the pauses of many clients apart.
std::uint64_t NextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

std::uint64_t Seed(const void* self) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) ^ reinterpret_cast<std::uintptr_t>(self) ^
         (static_cast<std::uint64_t>(::getpid()) << 32);
}

}  // namespace

// One connection to the daemon with the RPC client over it.
class Registration::Session final {
 public:
  explicit Session(kj::Own<kj::AsyncIoStream> stream) : stream_(kj::mv(stream)), rpc_(*stream_) {}
  capnp::TwoPartyClient& rpc() { return rpc_; }

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  capnp::TwoPartyClient rpc_;
};

Registration::Registration(kj::AsyncIoContext& io, std::string id, TeleoMon::T::Client obj,
                           Callback onChange, RegistrationOptions options)
    : io_(io),
      id_(std::move(id)),
      obj_(kj::mv(obj)),
      onChange_(std::move(onChange)),
      options_(std::move(options)),
      connector_(kj::heap<detail::Connector>(options_.address, options_.tls)),
      pause_(kj::min(options_.firstRetry, options_.maxRetry)),
      random_(Seed(this)),
      loop_(kj::evalLater([this] { return attemptLoop(); }).eagerlyEvaluate(nullptr)) {}

Registration::~Registration() = default;

// One round: connect and register, hold the entry while the connection lasts,
// then pause and start the next round. The previous round's session is
// destroyed only once its promises are done with it, after the pause.
kj::Promise<void> Registration::attemptLoop() {
  session_ = nullptr;
  report(State::Connecting);
  return connectAndRegister()
      .then(
          [this]() -> kj::Promise<std::string> {
            pause_ = kj::min(options_.firstRetry, options_.maxRetry);
            report(State::Registered);
            // Whether the connection ends cleanly or with an error, it is
            // lost; so it is when the daemon stops answering.
            return session_->rpc()
                .onDisconnect()
                .then([this] { return lostConnection(); }, [this](kj::Exception&&) { return lostConnection(); })
                .exclusiveJoin(detail::WatchDaemon(io_.provider->getTimer(), session_->rpc(), options_.pingInterval,
                                                   options_.pingTimeout, options_.address));
          },
          [this](kj::Exception&& e) -> kj::Promise<std::string> {
            return detail::UnreachableText(options_.address, e);
          })
      .then([this](std::string reason) {
        const kj::Duration pause = nextPause();
        report(State::Waiting, std::move(reason), pause);
        return io_.provider->getTimer().afterDelay(pause).then([this] { return attemptLoop(); });
      });
}

// The registry is looked up and the object registered in one round trip: the
// register call goes to the look-up's pipelined result, and fails when the
// name is not published.
kj::Promise<void> Registration::connectAndRegister() {
  auto attempt = connector_->connect(io_).then([this](kj::Own<kj::AsyncIoStream> stream) {
    session_ = kj::heap<Session>(kj::mv(stream));
    auto registry = detail::LookUpRegistry(session_->rpc()).getObj().castAs<TeleoMon::Registry>();
    auto request = registry.registerRequest();
    request.setId(id_);
    request.setObj(obj_);
    return request.send().ignoreResult();
  });
  return io_.provider->getTimer().timeoutAfter(options_.attemptTimeout, kj::mv(attempt));
}

// The current step with jitter (between half of it and all of it), then the
// step doubles up to the bound.
kj::Duration Registration::nextPause() {
  const kj::Duration step = pause_;
  pause_ = kj::min(pause_ * 2, options_.maxRetry);
  const auto half = static_cast<std::uint64_t>((step / 2) / kj::NANOSECONDS);
  return step - static_cast<std::int64_t>(NextRandom(random_) % (half + 1)) * kj::NANOSECONDS;
}

std::string Registration::lostConnection() const {
  return "lost the connection to monregd at " + options_.address;
}

void Registration::report(State state, std::string reason, kj::Duration retryIn) {
  state_ = state;
  if (onChange_) onChange_(Change{state, std::move(reason), retryIn});
}

}  // namespace monreg
