/*
 * Sets the send-side options on a socket's descriptor, and leaves a stream untouched when getFd()
 * gives none, as there is nothing to set.
 */
#include "SocketTuning.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace rpc {

void TuneSocket(kj::AsyncIoStream& socket) {
  const int on = 1;
  const int sendBuffer = 256 * 1024;
  KJ_IF_MAYBE(fd, socket.getFd()) {
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on Unix sockets
    ::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  }
}

}  // namespace rpc
