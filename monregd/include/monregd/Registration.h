// A registration that survives daemon restarts.
//
//   auto io = kj::setupAsyncIo();
//   monreg::Registration entry(io, "my-service", kj::heap<MyObject>(),
//                              [](const monreg::Registration::Change& change) { ... });
//   kj::NEVER_DONE.wait(io.waitScope);         // the entry stays while `entry` lives
//
// The daemon keeps its entries in memory only, so a restarted daemon starts
// empty. A Registration connects to the daemon, registers its object under its
// id, and when the connection breaks, or the daemon stops answering, it
// connects and registers again, after a
// pause that starts short and doubles up to a bound, until it succeeds.
// Destroying it closes its connection, which ends the entry.
//
// While registered it watches its own id: when another process takes the id
// it reports Replaced, and it registers again as soon as the id is free
// (the other process's entry gone), reporting Registered. It tells its own
// entry by the exporter of the entry's object, so a Registration without
// object (a null `obj`) registers again when the id is free but reports no
// replacement.
//
// Each Registration has a connection of its own. It works on the event loop of
// the thread that owns `io`, and only while that loop runs (wait() on its wait
// scope); the callback runs on that thread. Its pauses and time-outs are
// timers and its loss of the connection is a descriptor: a loop kept busy by
// calls completing back to back sees neither unless it polls (Client.h says
// how).
#pragma once

#include <kj/async-io.h>
#include <kj/time.h>
#include <monregd/Address.h>
#include <monregd/TeleoMon.capnp.h>

#include <cstdint>
#include <functional>
#include <string>

namespace monreg {

// How a Registration connects and how long it pauses between attempts.
struct RegistrationOptions {
  std::string address = DefaultAddress();
  // For a "tls:" address: read at the first attempt, and again at each
  // attempt until they can be used.
  TlsFiles tls = DefaultTlsFiles();
  // The pause after the first failure; it doubles with each further failure
  // up to `maxRetry`, and starts again from `firstRetry` once registered.
  // Each pause is drawn between half its value and its value, so that the
  // clients of a restarted daemon do not all come back at the same instant.
  kj::Duration firstRetry = 50 * kj::MILLISECONDS;
  kj::Duration maxRetry = 500 * kj::MILLISECONDS;
  // An attempt that has neither failed nor registered by then is given up.
  kj::Duration attemptTimeout = 5 * kj::SECONDS;
  // Once registered, the daemon is asked for its registry every
  // `pingInterval`; no answer within `pingTimeout` counts as a lost
  // connection, so that a hung daemon, or one on a host that vanished, is
  // left within their sum (8 s: less than the 9 s in which the daemon itself
  // declares a silent peer dead) and the registration is made again.
  kj::Duration pingInterval = 3 * kj::SECONDS;
  kj::Duration pingTimeout = 5 * kj::SECONDS;
};

namespace detail {
class Connector;
}

class Registration final {
 public:
  enum class State {
    Connecting,  // an attempt to connect and register is under way
    Registered,  // the entry is in place
    Waiting,     // the attempt failed or the connection broke; the next one starts after `retryIn`
    Replaced,    // another process holds the id now; registers again once it is free
  };

  struct Change {
    State state;
    // Waiting: why, e.g. "cannot reach monregd at ADDRESS: REASON" or
    // "lost the connection to monregd at ADDRESS". Empty otherwise.
    std::string reason;
    // Waiting: the pause before the next attempt. Zero otherwise.
    kj::Duration retryIn = 0 * kj::NANOSECONDS;
    // Waiting: the daemon refused the registration (the id is another
    // user's, too long, past a quota); `reason` is then its own words, such
    // as "id \"svc\" is held by another user".
    bool refused = false;
  };

  // Called on every change of state, when set. It must neither throw (that
  // would end the reconnecting) nor destroy the Registration.
  using Callback = std::function<void(const Change&)>;

  // Starts connecting as soon as the event loop runs; the first change
  // reported is Connecting. The callback is never called from here.
  Registration(kj::AsyncIoContext& io, std::string id, TeleoMon::T::Client obj,
               Callback onChange = nullptr, RegistrationOptions options = {});
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  const std::string& id() const { return id_; }
  const std::string& address() const { return options_.address; }
  State state() const { return state_; }

 private:
  class Session;

  class OwnIdWatcher;

  kj::Promise<void> attemptLoop();
  kj::Promise<void> connectAndRegister();
  void watchOwnId();
  void checkOwnId(std::uint64_t session);
  void registerAgain(std::uint64_t session);
  kj::Duration nextPause();
  std::string lostConnection() const;
  void report(State state, std::string reason = {}, kj::Duration retryIn = 0 * kj::NANOSECONDS,
              bool refused = false);

  kj::AsyncIoContext& io_;
  const std::string id_;
  TeleoMon::T::Client obj_;
  Callback onChange_;
  const RegistrationOptions options_;
  kj::Own<detail::Connector> connector_;
  State state_ = State::Connecting;
  bool refused_ = false;  // the attempt that just failed was refused by the daemon
  kj::Duration pause_;
  std::uint64_t random_;
  // Declared before the loop that uses it, so that it is destroyed after it.
  kj::Own<Session> session_;
  std::uint64_t sessions_ = 0;  // numbers the sessions, so that a late callback of an old one is ignored
  kj::Promise<void> loop_;
};

}  // namespace monreg
