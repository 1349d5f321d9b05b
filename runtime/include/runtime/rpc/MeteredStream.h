// A byte stream between a socket and the RPC transport that buffers reads and
// remembers when the peer last sent anything.
//
// The transport reads each message in several small pieces; one buffered read
// of the socket serves them all. The time of the last received byte is what
// the heartbeat measures silence from.
#pragma once

#include <kj/async-io.h>
#include <kj/timer.h>

namespace rpc {

class MeteredStream final : public kj::AsyncIoStream {
 public:
  MeteredStream(kj::Own<kj::AsyncIoStream> inner, const kj::Timer& clock);
  KJ_DISALLOW_COPY(MeteredStream);

  // When bytes last arrived (the creation time until the first ones do).
  kj::TimePoint lastReceived() const { return lastReceived_; }

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override;
  kj::Promise<void> write(const void* buffer, size_t size) override;
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;
  kj::Promise<void> whenWriteDisconnected() override;
  void shutdownWrite() override;
  void abortRead() override;
  void getsockopt(int level, int option, void* value, kj::uint* length) override;
  void setsockopt(int level, int option, const void* value, kj::uint length) override;
  void getsockname(struct sockaddr* addr, kj::uint* length) override;
  void getpeername(struct sockaddr* addr, kj::uint* length) override;
  kj::Maybe<int> getFd() const override;

 private:
  static constexpr size_t kBufferSize = 16384;

  size_t takeBuffered(kj::byte* dst, size_t maxBytes);
  void noteReceived(size_t bytes);

  kj::Own<kj::AsyncIoStream> inner_;
  const kj::Timer& clock_;
  kj::TimePoint lastReceived_;
  kj::Array<kj::byte> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
};

}  // namespace rpc
