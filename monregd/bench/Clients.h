// The client ends the benchmark drives: a blocking echo over TCP or a Unix
// socket, the bare Cap'n Proto floor, and commands read from standard input.
#pragma once

#include <bench/Floor.capnp.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cstddef>
#include <string>

namespace bench {

// The id every `get` of the benchmark asks for; its entry holds an object of
// an owner process started with the prefix "target".
inline constexpr const char* kTargetId = "target0.00000000";
// Where the Cap'n Proto floor publishes its object.
inline constexpr const char* kFloorName = "Floor.Ping";

// An id of exactly 16 bytes: `prefix`, then `n` in decimal, zero-padded.
std::string Id16(const std::string& prefix, std::size_t n);

// "127.0.0.1:PORT".
std::string LoopbackAddress(int port);

// An event loop that looks at its descriptors and timers every few turns
// however busy it is. kj's default never does while events are queued: with
// calls in flight to a fast server every read completes at once, and a
// command on standard input or a timer would wait until the calls stop.
kj::AsyncIoContext PollingIo();

// A blocking connection to an echo floor at "127.0.0.1:PORT" (without
// Nagle's delay) or "unix:PATH".
class RawClient final {
 public:
  explicit RawClient(const std::string& address);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }
  // Sends `size` bytes and reads as many back.
  void roundTrip(std::size_t size);

 private:
  int fd_ = -1;
};

// A connection to the Cap'n Proto floor and its Ping object.
class FloorClient final {
 public:
  FloorClient(kj::AsyncIoContext& io, const std::string& address);
  monbench::Ping::Client& ping() { return ping_; }

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> rpc_;
  monbench::Ping::Client ping_;
};

// Lines from standard input, read on the event loop so that it goes on
// serving meanwhile (an owner must answer the daemon's pings).
class StdinLines final {
 public:
  explicit StdinLines(kj::AsyncIoContext& io);
  // The next line without its newline; "" at end of input.
  kj::Promise<std::string> next();

 private:
  kj::Own<kj::AsyncInputStream> in_;
  std::string buffered_;
  char chunk_[256];
};

}  // namespace bench
