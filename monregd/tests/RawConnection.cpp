/*
 * Connects while the socket still blocks, then makes it non-blocking, so that later waits are
 * polls of at most 50 ms checked against a deadline. Sending never reads: the daemon's replies
 * pile up until drain(), called directly or through closedByDaemon(), discards them.
 */
#include "RawConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace harness {

using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(const std::string& address) {
  const std::string path = address.substr(5);  // after "unix:"
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so it is saved for the message.
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RawConnection::Sent RawConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A full buffer or an interrupted call is retried until the deadline; other errors, such as
    // EPIPE, end the send, even after part of the bytes went out.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Sent::Closed;
    if (Clock::now() >= deadline) return Sent::Blocked;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return Sent::All;
}

bool RawConnection::drain() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n == 0) return false;
    // An empty socket counts as open, an error such as ECONNRESET as closed.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

bool RawConnection::closedByDaemon(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Pending data also wakes poll, so only drain() reaching end of stream or an error counts.
    if (::poll(&p, 1, 50) > 0 && !drain()) return true;
  }
  return false;
}

}  // namespace harness
