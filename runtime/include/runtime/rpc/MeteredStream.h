// A byte stream between a socket and the RPC transport that buffers reads and
// writes, and remembers when the peer last sent anything.
//
// The transport reads each message in several small pieces; one buffered read
// of the socket serves them all. It writes each message on its own; small
// writes are gathered instead and go out together once the event loop has run
// everything else it had queued (or after kFlushBound, when it always has
// more, whatever that is), so that the replies to a batch of calls leave in
// one system call.
// The time of the last received byte is what the heartbeat measures silence
// from. Every read from the socket is first allowed by the owner's `mayRead`:
// while it says no, nothing more is read and `refused` runs (once, on a later
// turn), so that a peer past its bounds is cut off before it sends more.
// A read that the owner's hold (holdReadsWhile) keeps back waits for
// resumeReading(), which asks again.
//
// What it costs: no allocation per flush (one event of the stream's own,
// armed again each time, runs it once the loop has nothing else queued; on a
// loop that never runs dry, any stream's next read or write on the same thread
// flushes those that have waited past kFlushBound, and so does one timer the
// thread's streams share, for a loop kept busy by other work: it is made
// again at most once per kFlushBound, a few allocations each time; the socket
// is written directly when it takes everything), none per read or small write (their
// promises are nodes of the stream's own, reused; only while more than two
// read promises are alive do the others come from the heap), and a large
// write is never copied. An idle stream holds a small read buffer of its
// own and no gather buffer (those of its thread's streams are shared while
// out of use); the large read buffer is taken while the peer sends in bursts
// and given back once a read brings less.
#pragma once

#include <kj/async-io.h>
#include <kj/function.h>
#include <kj/timer.h>
#include <kj/vector.h>

#include <vector>

#include "runtime/rpc/ActivityListener.h"

namespace rpc {

class ReadPromises;
struct ReadStep;

class MeteredStream final : public kj::AsyncIoStream {
 public:
  // `socket` is the descriptor of `inner` when `inner` is the plain socket
  // itself: gathered bytes may then go straight to it. It must be none for a
  // stream layered over a socket (TLS), whose bytes must pass through it,
  // even when it forwards getFd().
  MeteredStream(kj::Own<kj::AsyncIoStream> inner, kj::Timer& clock, kj::Function<bool()> mayRead,
                kj::Function<void()> refused, kj::Maybe<int> socket = nullptr);
  ~MeteredStream();
  KJ_DISALLOW_COPY(MeteredStream);

  // The longest gathered bytes wait while the loop stays busy, on the loop's
  // clock: whatever the loop runs meanwhile, they leave at the first poll of
  // the loop (every 32 events at most) once this has passed, if no stream
  // has flushed them sooner.
  static constexpr kj::Duration kFlushBound = 200 * kj::MICROSECONDS;

  // When bytes last arrived (the creation time until the first ones do).
  kj::TimePoint lastReceived() const { return lastReceived_; }
  // Whether the transport waits for bytes from the socket now, and since when
  // that has been so. While it does not (the RPC system holds the peer's
  // messages back at its flow limit), the peer's silence is none of its doing.
  bool reading() const { return reading_; }
  kj::TimePoint readingSince() const { return readingChanged_; }
  // Reads wait while `held` says so: asked before every read of the socket
  // that `mayRead` allows.
  void holdReadsWhile(kj::Function<bool()> held) { held_ = kj::mv(held); }
  // Whether a read waits for resumeReading().
  bool waiting() const { return resume_.get() != nullptr; }
  void resumeReading();
  // Bytes accepted for the peer and not yet handed to the socket.
  size_t heldBytes() const { return gathered_.size() + writing_.size(); }
  // Since when the bytes gathered now have waited to be handed to the
  // socket; none when nothing waits (bytes the socket has not taken yet wait
  // for the peer to read, not for us).
  kj::Maybe<kj::TimePoint> unsentSince() const {
    if (scheduled_) return gatheredSince_;
    return nullptr;
  }
  // `listener` is told whenever a read of the socket ends (reading() turns
  // false) and whenever a write is taken; none by default.
  void setActivityListener(ActivityListener* listener) { activity_ = listener; }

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

  // Read promises alive now, and how many came from the heap in all: reads
  // allocate nothing while the transport keeps no more than two.
  size_t readsAlive() const;
  size_t readsAllocated() const;

 private:
  class FlushEvent;

  // Reads at least this large go straight to the caller's memory; the large
  // read buffer is this size.
  static constexpr size_t kBufferSize = 16384;
  // The read buffer an idle stream keeps: a few small calls.
  static constexpr size_t kSmallBufferSize = 512;
  // Gathered bytes beyond which a write waits until they are out: a peer that
  // does not read makes the transport's own queue grow, as without gathering.
  static constexpr size_t kMaxGathered = 65536;
  // A gather buffer grown past this is freed after its flush; a smaller one
  // goes back to the thread's spares.
  static constexpr size_t kKeptGathered = 4096;

  size_t takeBuffered(kj::byte* dst, size_t maxBytes);
  void noteReceived(size_t bytes);
  kj::Promise<size_t> readSocket(void* buffer, size_t minBytes, size_t maxBytes, const ReadStep& step);
  static size_t FinishRead(void* stream, const ReadStep& step, size_t got);
  kj::ArrayPtr<kj::byte> readSpace(size_t minBytes);

  void gather(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces);
  void schedule();
  void unschedule();
  void flushStale();
  static kj::Promise<void> StaleTimer(kj::Timer& clock, kj::TimePoint when);
  void flush();
  kj::Promise<void> writeRest(size_t sent);
  size_t writeDirectly(kj::ArrayPtr<const kj::byte> bytes);
  static void Release(std::vector<kj::byte>& bytes);
  void written();
  void flushed(kj::Maybe<kj::Exception> failure);
  kj::Promise<void> whenFlushed();

  kj::Own<kj::AsyncIoStream> inner_;
  kj::Own<ReadPromises> reads_;
  kj::Timer& clock_;
  kj::Function<bool()> mayRead_;
  kj::Function<void()> refused_;
  kj::Maybe<kj::Function<bool()>> held_;
  kj::Own<kj::PromiseFulfiller<void>> resume_;  // while a read waits
  ActivityListener* activity_ = nullptr;
  bool refusing_ = false;
  // Promise members start empty: even a ready promise is a heap node of
  // some 400 bytes in kj 0.9.2, which every idle stream would keep.
  kj::Maybe<kj::Promise<void>> refusal_;
  kj::TimePoint lastReceived_;
  const kj::Maybe<int> socket_;
  bool reading_ = false;
  kj::TimePoint readingChanged_;

  // Unread bytes are space_[begin_, end_); space_ is small_ or large_.
  kj::byte small_[kSmallBufferSize];
  kj::Array<kj::byte> large_;
  kj::ArrayPtr<kj::byte> space_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool bursting_ = false;  // the last read of the socket brought a small buffer's worth or more

  std::vector<kj::byte> gathered_;  // accepted, not yet handed to the socket
  std::vector<kj::byte> writing_;   // handed to the socket's own write, under way
  bool writingNow_ = false;         // writing_ is under way
  bool shutdownAfterFlush_ = false;
  // Fails every later write; on the heap, since an exception is some 400
  // bytes that every stream would carry unused.
  kj::Maybe<kj::Own<kj::Exception>> writeFailure_;
  kj::Vector<kj::Own<kj::PromiseFulfiller<void>>> flushWaiters_;
  kj::Maybe<kj::Promise<void>> writeTask_;
  kj::Own<FlushEvent> flushEvent_;
  // While scheduled_, this stream is in its thread's list of streams whose
  // gathered bytes wait for a flush, the longest waiting first; any stream's
  // activity flushes those that have waited past kFlushBound.
  kj::TimePoint gatheredSince_;
  bool scheduled_ = false;
  MeteredStream* nextScheduled_ = nullptr;
  MeteredStream* prevScheduled_ = nullptr;
};

}  // namespace rpc
