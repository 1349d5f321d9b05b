/*
 * Builds the fixed-width ids and loopback addresses the benchmark uses, and the clients that
 * connect to its echo servers. RawClient blocks on plain socket calls, while FloorClient and
 * StdinLines run on a kj event loop the caller supplies, which must outlive them.
 */
#include "Clients.h"

#include <monregd/NameService.capnp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace bench {

std::string Id16(const std::string& prefix, std::size_t n) {
  std::string digits = std::to_string(n);
  // Checked before the subtraction below, which is unsigned and would wrap. Id16("owner", 42) has
  // 5 + 2 characters, so nine zeros go between: "owner00000000042".
  if (prefix.size() + digits.size() > 16) throw std::invalid_argument("id longer than 16 bytes");
  return prefix + std::string(16 - prefix.size() - digits.size(), '0') + digits;
}

std::string LoopbackAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

kj::AsyncIoContext PollingIo() {
  auto io = kj::setupAsyncIo();
  io.waitScope.setBusyPollInterval(32);
  return io;
}

RawClient::RawClient(const std::string& address) {
  const std::string unixPrefix = "unix:";
  const bool local = address.rfind(unixPrefix, 0) == 0;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (local) {
    auto* addr = reinterpret_cast<sockaddr_un*>(&storage);
    const std::string path = address.substr(unixPrefix.size());
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // zero.
    if (path.size() >= sizeof addr->sun_path) throw std::invalid_argument("socket path too long: " + path);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    length = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the port is taken from the text, after its last colon; the host is the loopback address
    // whatever the text says.
    addr->sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    length = sizeof *addr;
  }
  fd_ = ::socket(local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // A constructor that throws gets no destructor call, so the descriptor must be closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to the echo floor at " + address);
  }
  const int on = 1;
  if (!local) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawClient::~RawClient() { ::close(fd_); }

void RawClient::roundTrip(std::size_t size) {
  char buffer[64] = {};
  // At most 64 bytes fit the buffer, and a partial write counts as a failure.
  if (size > sizeof buffer || ::write(fd_, buffer, size) != static_cast<ssize_t>(size)) {
    throw std::runtime_error("echo floor: write failed");
  }
  // A stream may deliver the echo in pieces: if 20 of 64 bytes come first, the next read asks for
  // 44 at offset 20.
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::read(fd_, buffer + got, size - got);
    if (n <= 0) throw std::runtime_error("echo floor: read failed");
    got += static_cast<std::size_t>(n);
  }
}

FloorClient::FloorClient(kj::AsyncIoContext& io, const std::string& address) : ping_(nullptr) {
  // These waits run the event loop, so the constructor must not be called from inside a loop
  // callback.
  auto remote = io.provider->getNetwork().parseAddress(address).wait(io.waitScope);
  stream_ = remote->connect().wait(io.waitScope);
  KJ_IF_MAYBE(fd, stream_->getFd()) {
    const int on = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on Unix sockets
  }
  // The RPC system uses the stream by reference. The members are declared so that destruction goes
  // the other way: ping_, then rpc_, then stream_.
  rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
  auto request = rpc_->bootstrap().castAs<rpc::NameService>().getRequest();
  request.setName(kFloorName);
  ping_ = request.send().wait(io.waitScope).getObj().castAs<monbench::Ping>();
}

StdinLines::StdinLines(kj::AsyncIoContext& io) : in_(io.lowLevelProvider->wrapInputFd(STDIN_FILENO)) {}

kj::Promise<std::string> StdinLines::next() {
  // Buffered lines go out before anything is read. If one read brings "go\nstop\n", the first call
  // returns "go" and the second finds "stop" here.
  const auto newline = buffered_.find('\n');
  if (newline != std::string::npos) {
    std::string line = buffered_.substr(0, newline);
    buffered_.erase(0, newline + 1);
    return line;
  }
  // Completes once at least one byte is there, and gives 0 only at end of input. The continuation
  // uses chunk_ and this object, so only one call may be pending and the object must outlive its
  // promise.
  return in_->tryRead(chunk_, 1, sizeof chunk_).then([this](size_t n) -> kj::Promise<std::string> {
    if (n == 0) return std::string();
    buffered_.append(chunk_, n);
    return next();
  });
}

}  // namespace bench
