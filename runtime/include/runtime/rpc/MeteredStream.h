// A byte stream between a socket and the RPC transport that buffers reads and
// writes, and remembers when the peer last sent anything.
//
// The transport reads each message in several small pieces; one buffered read
// of the socket serves them all. It writes each message on its own; small
// writes are gathered instead and go out together once the event loop has run
// everything else it had queued (or after kFlushBound, when it always has
// more), so that the replies to a batch of calls leave in one system call.
// The time of the last received byte is what the heartbeat measures silence
// from. Every read from the socket is first allowed by the owner's `mayRead`:
// while it says no, nothing more is read and `refused` runs (once, on a later
// turn), so that a peer past its bounds is cut off before it sends more.
#pragma once

#include <kj/async-io.h>
#include <kj/function.h>
#include <kj/timer.h>
#include <kj/vector.h>

#include <vector>

namespace rpc {

class MeteredStream final : public kj::AsyncIoStream {
 public:
  MeteredStream(kj::Own<kj::AsyncIoStream> inner, kj::Timer& clock, kj::Function<bool()> mayRead,
                kj::Function<void()> refused);
  KJ_DISALLOW_COPY(MeteredStream);

  // When bytes last arrived (the creation time until the first ones do).
  kj::TimePoint lastReceived() const { return lastReceived_; }
  // Whether the transport waits for bytes from the socket now, and since when
  // that has been so. While it does not (the RPC system holds the peer's
  // messages back at its flow limit), the peer's silence is none of its doing.
  bool reading() const { return reading_; }
  kj::TimePoint readingSince() const { return readingChanged_; }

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
  // The longest a gathered write waits while the loop stays busy.
  static constexpr kj::Duration kFlushBound = 200 * kj::MICROSECONDS;
  // Gathered bytes beyond which a write waits until they are out: a peer that
  // does not read makes the transport's own queue grow, as without gathering.
  static constexpr size_t kMaxGathered = 65536;

  size_t takeBuffered(kj::byte* dst, size_t maxBytes);
  void noteReceived(size_t bytes);
  kj::Promise<size_t> readSocket(void* buffer, size_t minBytes, size_t maxBytes);
  void gather(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces);
  kj::Promise<void> flush();
  void flushed(kj::Maybe<kj::Exception> failure);
  kj::Promise<void> whenFlushed();

  kj::Own<kj::AsyncIoStream> inner_;
  kj::Timer& clock_;
  kj::Function<bool()> mayRead_;
  kj::Function<void()> refused_;
  bool refusing_ = false;
  kj::Promise<void> refusal_ = kj::READY_NOW;
  kj::TimePoint lastReceived_;
  bool reading_ = false;
  kj::TimePoint readingChanged_;
  kj::Array<kj::byte> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;

  std::vector<kj::byte> gathered_;  // accepted, not yet handed to the socket
  std::vector<kj::byte> writing_;   // being written now
  bool flushing_ = false;           // a flush is scheduled or under way
  bool shutdownAfterFlush_ = false;
  kj::Maybe<kj::Exception> writeFailure_;  // fails every later write
  kj::Vector<kj::Own<kj::PromiseFulfiller<void>>> flushWaiters_;
  kj::Promise<void> flushTask_ = kj::READY_NOW;
};

}  // namespace rpc
