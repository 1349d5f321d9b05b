// A plain non-blocking socket to a daemon at a Unix address, for bytes no
// client library would send. Every wait on it is bounded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace harness {

using namespace std::chrono_literals;

class RawConnection final {
 public:
  // Connects to `address` ("unix:PATH"); throws when that fails.
  explicit RawConnection(const std::string& address);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  enum class Sent { All, Blocked, Closed };

  // Sends `bytes`, waiting at most `timeout` for room. Blocked: the daemon
  // takes nothing more for now; Closed: it has closed the connection.
  Sent send(std::string_view bytes, std::chrono::milliseconds timeout = 2s);

  // Reads and drops whatever has arrived; false once the daemon has closed.
  bool drain();

  // True once the daemon closes its side within `timeout`.
  bool closedByDaemon(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace harness
