#include "runtime/rpc/MeteredStream.h"

#include "KjInternals.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace rpc {
namespace {

// The streams of this thread's event loop whose gathered bytes wait for a
// flush, in the order they began to wait. Per thread because a loop is; it
// lets the activity of any stream flush the others that have waited too long
// while the loop never runs dry, without a timer per flush.
//
// While any is listed, a timer of the loop is pending for the first of them
// to pass kFlushBound: a loop kept busy by work that is no such stream (TLS
// handshakes, HTTP) neither runs dry nor reads or writes a stream, but it
// fires timers whenever it polls. The timer's promise belongs to the thread's
// streams together and goes with the last of them, while its loop is there.
struct ScheduledStreams {
  MeteredStream* head = nullptr;
  MeteredStream* tail = nullptr;
  std::size_t streams = 0;  // alive on this thread
  bool timerPending = false;
  bool timerMade = false;  // timer holds a promise, pending or done
  alignas(kj::Promise<void>) unsigned char timer[sizeof(kj::Promise<void>)] = {};

  kj::Promise<void>& promise() { return *reinterpret_cast<kj::Promise<void>*>(timer); }
  void setTimer(kj::Promise<void> next) {
    dropTimer();
    new (timer) kj::Promise<void>(kj::mv(next));
    timerMade = true;
  }
  void dropTimer() {
    if (!timerMade) return;
    timerMade = false;
    timerPending = false;
    promise().~Promise();
  }
};
constinit thread_local ScheduledStreams tScheduled;

// Gather buffers no stream of this thread holds: a stream takes one as it
// begins to gather and gives it back once its bytes are out, so that a
// stream that is not writing holds none and the steady state allocates
// nothing.
struct SpareBuffers {
  static constexpr size_t kMax = 32;
  std::vector<kj::byte> buffers[kMax];
  size_t count = 0;
};
constinit thread_local SpareBuffers tSpare;

}  // namespace

// Runs the flush once the loop has nothing else queued. kj's promises would
// build a chain of several heap nodes per flush; one event of the stream's
// own, armed again each time, costs nothing.
class MeteredStream::FlushEvent final : public LastEvent {
 public:
  explicit FlushEvent(MeteredStream& stream) : stream_(stream) {}

 private:
  void run() override { stream_.flush(); }

  MeteredStream& stream_;
};

MeteredStream::MeteredStream(kj::Own<kj::AsyncIoStream> inner, kj::Timer& clock, kj::Function<bool()> mayRead,
                             kj::Function<void()> refused, kj::Maybe<int> socket)
    : inner_(kj::mv(inner)),
      reads_(ReadPromises::Make(this, &MeteredStream::FinishRead)),
      clock_(clock),
      mayRead_(kj::mv(mayRead)),
      refused_(kj::mv(refused)),
      lastReceived_(clock.now()),
      socket_(socket),
      readingChanged_(lastReceived_),
      space_(small_, kSmallBufferSize),
      flushEvent_(kj::heap<FlushEvent>(*this)),
      gatheredSince_(clock.now()) {
  ++tScheduled.streams;
}

MeteredStream::~MeteredStream() {
  unschedule();
  if (--tScheduled.streams == 0) tScheduled.dropTimer();
}

size_t MeteredStream::takeBuffered(kj::byte* dst, size_t maxBytes) {
  const size_t n = kj::min(maxBytes, end_ - begin_);
  if (n > 0) std::memcpy(dst, space_.begin() + begin_, n);
  begin_ += n;
  return n;
}

void MeteredStream::noteReceived(size_t bytes) {
  if (activity_ != nullptr) activity_->active();
  reading_ = false;
  readingChanged_ = clock_.now();
  if (bytes > 0) lastReceived_ = readingChanged_;
}

// A read of the socket, allowed by the owner, finishes through FinishRead.
kj::Promise<size_t> MeteredStream::readSocket(void* buffer, size_t minBytes, size_t maxBytes, const ReadStep& step) {
  if (mayRead_()) {
    // Allocates, but only while the owner holds the peer back.
    KJ_IF_MAYBE(held, held_) {
      if ((*held)()) {
        auto paf = kj::newPromiseAndFulfiller<void>();
        resume_ = kj::mv(paf.fulfiller);
        return paf.promise.then([this, buffer, minBytes, maxBytes, step = ReadStep(step)] {
          return readSocket(buffer, minBytes, maxBytes, step);
        });
      }
    }
    reading_ = true;
    readingChanged_ = clock_.now();
    return reads_->after(inner_->tryRead(buffer, minBytes, maxBytes), step);
  }
  if (!refusing_) {
    refusing_ = true;
    refusal_ = kj::evalLater([this] { refused_(); }).eagerlyEvaluate(nullptr);
  }
  return reads_->never();
}

void MeteredStream::resumeReading() {
  if (resume_.get() == nullptr) return;
  auto resume = kj::mv(resume_);
  resume->fulfill();
}

// The socket brought `got` bytes for a read: straight into the caller's
// memory after the `taken` it had from the buffer, or into the buffer.
size_t MeteredStream::FinishRead(void* stream, const ReadStep& step, size_t got) {
  auto& self = *static_cast<MeteredStream*>(stream);
  self.noteReceived(got);
  if (!step.buffered) return step.taken + got;
  self.bursting_ = got >= kSmallBufferSize;
  self.begin_ = 0;
  self.end_ = got;
  return step.taken + self.takeBuffered(static_cast<kj::byte*>(step.buffer), step.maxBytes);
}

// Where the next read of the socket goes, the buffer being empty. While the
// peer sends more at a time than the small buffer holds, the large one takes
// it; once a read brings less, the stream goes on with its small one and the
// large one is given back, so that an idle stream holds none.
kj::ArrayPtr<kj::byte> MeteredStream::readSpace(size_t minBytes) {
  if (bursting_ || minBytes > kSmallBufferSize) {
    if (large_ == nullptr) large_ = kj::heapArray<kj::byte>(kBufferSize);
    space_ = large_;
  } else {
    large_ = nullptr;
    space_ = kj::arrayPtr(small_, kSmallBufferSize);
  }
  return space_;
}

kj::Promise<size_t> MeteredStream::tryRead(void* buffer, size_t minBytes, size_t maxBytes) {
  flushStale();
  auto* dst = static_cast<kj::byte*>(buffer);
  const size_t taken = takeBuffered(dst, maxBytes);
  if (taken >= minBytes) return reads_->ready(taken);
  dst += taken;
  minBytes -= taken;
  maxBytes -= taken;

  // A read as large as the buffer goes straight to the caller's memory.
  if (maxBytes >= kBufferSize) return readSocket(dst, minBytes, maxBytes, ReadStep{dst, maxBytes, taken, false});
  kj::ArrayPtr<kj::byte> space = readSpace(minBytes);
  return readSocket(space.begin(), minBytes, space.size(), ReadStep{dst, maxBytes, taken, true});
}

size_t MeteredStream::readsAlive() const { return reads_->alive(); }
size_t MeteredStream::readsAllocated() const { return reads_->allocated(); }

// The caller keeps the bytes of a write (and the array of its pieces) until
// its promise resolves and writes nothing else meanwhile, as the RPC
// transport does; small writes resolve at once, their bytes copied. A large
// write goes out as it is, uncopied, once what was accepted before it is out.
kj::Promise<void> MeteredStream::write(const void* buffer, size_t size) {
  if (size < kBufferSize) {
    const kj::ArrayPtr<const kj::byte> piece(static_cast<const kj::byte*>(buffer), size);
    return write(kj::arrayPtr(&piece, 1));
  }
  if (activity_ != nullptr) activity_->active();
  KJ_IF_MAYBE(failure, writeFailure_) { return kj::cp(**failure); }
  if (scheduled_) flush();
  if (writingNow_) return whenFlushed().then([this, buffer, size] { return write(buffer, size); });
  return inner_->write(buffer, size);
}

kj::Promise<void> MeteredStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  if (activity_ != nullptr) activity_->active();
  KJ_IF_MAYBE(failure, writeFailure_) { return kj::cp(**failure); }
  size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  if (size >= kBufferSize) {
    if (scheduled_) flush();
    if (writingNow_) return whenFlushed().then([this, pieces] { return write(pieces); });
    return inner_->write(pieces);
  }

  gather(pieces);
  if (!writingNow_ && !scheduled_) schedule();
  flushStale();
  if (gathered_.size() <= kMaxGathered) return ReadyNow();
  return whenFlushed();
}

void MeteredStream::gather(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  if (gathered_.capacity() == 0 && tSpare.count > 0) gathered_.swap(tSpare.buffers[--tSpare.count]);
  for (const auto& piece : pieces) gathered_.insert(gathered_.end(), piece.begin(), piece.end());
}

// Gathered bytes wait for the loop to run dry, or for kFlushBound.
void MeteredStream::schedule() {
  scheduled_ = true;
  gatheredSince_ = clock_.now();
  nextScheduled_ = nullptr;
  prevScheduled_ = nullptr;
  if (tScheduled.tail != nullptr) {
    tScheduled.tail->nextScheduled_ = this;
    prevScheduled_ = tScheduled.tail;
  } else {
    tScheduled.head = this;
  }
  tScheduled.tail = this;
  flushEvent_->armLast();
  if (!tScheduled.timerPending) {
    tScheduled.timerPending = true;
    tScheduled.setTimer(StaleTimer(clock_, gatheredSince_ + kFlushBound));
  }
}

// Fires at `when`, flushes what has waited past the bound, and waits again
// for the next of the thread's streams to do so, as long as any waits.
kj::Promise<void> MeteredStream::StaleTimer(kj::Timer& clock, kj::TimePoint when) {
  return clock.atTime(when)
      .then([]() -> kj::Promise<void> {
        MeteredStream* head = tScheduled.head;
        if (head != nullptr) {
          head->flushStale();
          head = tScheduled.head;
        }
        if (head == nullptr) {
          tScheduled.timerPending = false;
          return ReadyNow();
        }
        return StaleTimer(head->clock_, head->gatheredSince_ + kFlushBound);
      })
      .eagerlyEvaluate(nullptr);
}

void MeteredStream::unschedule() {
  if (!scheduled_) return;
  scheduled_ = false;
  MeteredStream* prev = prevScheduled_;
  (prev != nullptr ? prev->nextScheduled_ : tScheduled.head) = nextScheduled_;
  if (nextScheduled_ != nullptr) {
    nextScheduled_->prevScheduled_ = prevScheduled_;
  } else {
    tScheduled.tail = prev;
  }
  nextScheduled_ = nullptr;
  prevScheduled_ = nullptr;
  flushEvent_->disarm();
}

// A loop that always has more to run never runs the flush events; the
// streams' own reads and writes, which such a loop is full of, flush those
// that have waited past the bound. The clock advances whenever the loop
// polls, which a busy loop does every few turns.
void MeteredStream::flushStale() {
  if (tScheduled.head == nullptr) return;
  const kj::TimePoint now = clock_.now();
  while (tScheduled.head != nullptr && now - tScheduled.head->gatheredSince_ >= kFlushBound) {
    tScheduled.head->flush();
  }
}

// Hands what was gathered to the socket: straight to it when it takes all,
// else through the socket's own write, which waits until it can. Nothing is
// thrown from here, since the flush may run inside another stream's call:
// failures fail this stream's later writes.
void MeteredStream::flush() {
  unschedule();
  if (writingNow_) return;  // the write under way takes what gathered meanwhile
  size_t sent = 0;
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { sent = writeDirectly(kj::arrayPtr(gathered_.data(), gathered_.size())); })) {
    flushed(kj::mv(*e));
    return;
  }
  if (sent == gathered_.size()) {
    written();
    return;
  }
  writeTask_ = kj::evalNow([this, sent] { return writeRest(sent); }).eagerlyEvaluate([this](kj::Exception&& e) {
    writingNow_ = false;
    flushed(kj::mv(e));
  });
}

// Bytes gathered after the first `sent`, through the socket's own write; what
// gathers meanwhile follows.
kj::Promise<void> MeteredStream::writeRest(size_t sent) {
  writing_.swap(gathered_);
  gathered_.clear();
  writingNow_ = true;
  return inner_->write(writing_.data() + sent, writing_.size() - sent).then([this]() -> kj::Promise<void> {
    writingNow_ = false;
    Release(writing_);
    const size_t next = writeDirectly(kj::arrayPtr(gathered_.data(), gathered_.size()));
    if (next == gathered_.size()) {
      written();
      return ReadyNow();
    }
    return writeRest(next);
  });
}

size_t MeteredStream::writeDirectly(kj::ArrayPtr<const kj::byte> bytes) {
  if (bytes.size() == 0) return 0;
  KJ_IF_MAYBE(fd, socket_) {
    ssize_t n;
    do {
      n = ::send(*fd, bytes.begin(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Errors, and descriptors that are no sockets, are the socket's own
    // write's to report.
    if (n > 0) return static_cast<size_t>(n);
  }
  return 0;
}

// A burst (a long list, say) must not pin its buffer for the connection's
// life; a small buffer goes back to the thread's spares.
void MeteredStream::Release(std::vector<kj::byte>& bytes) {
  if (bytes.capacity() > kKeptGathered || (bytes.capacity() > 0 && tSpare.count == SpareBuffers::kMax)) {
    std::vector<kj::byte>().swap(bytes);
    return;
  }
  bytes.clear();
  if (bytes.capacity() > 0) bytes.swap(tSpare.buffers[tSpare.count++]);
}

// Everything gathered is out.
void MeteredStream::written() {
  Release(gathered_);
  flushed(nullptr);
}

// Everything gathered is out, or the socket failed.
void MeteredStream::flushed(kj::Maybe<kj::Exception> failure) {
  auto waiters = kj::mv(flushWaiters_);
  KJ_IF_MAYBE(e, failure) {
    writeFailure_ = kj::heap<kj::Exception>(kj::cp(*e));
    unschedule();
    gathered_.clear();
    for (auto& waiter : waiters) waiter->reject(kj::cp(*e));
    return;
  }
  for (auto& waiter : waiters) waiter->fulfill();
  if (shutdownAfterFlush_) {
    shutdownAfterFlush_ = false;
    // A peer already gone makes this fail; there is nothing left to end then.
    KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { inner_->shutdownWrite(); })) { (void)e; }
  }
}

kj::Promise<void> MeteredStream::whenFlushed() {
  auto paf = kj::newPromiseAndFulfiller<void>();
  flushWaiters_.add(kj::mv(paf.fulfiller));
  return kj::mv(paf.promise);
}

kj::Promise<void> MeteredStream::whenWriteDisconnected() { return inner_->whenWriteDisconnected(); }
// Bytes already accepted go out before the end of the stream does.
void MeteredStream::shutdownWrite() {
  if (scheduled_ || writingNow_) {
    shutdownAfterFlush_ = true;
  } else {
    inner_->shutdownWrite();
  }
}
void MeteredStream::abortRead() { inner_->abortRead(); }

void MeteredStream::getsockopt(int level, int option, void* value, kj::uint* length) {
  inner_->getsockopt(level, option, value, length);
}
void MeteredStream::setsockopt(int level, int option, const void* value, kj::uint length) {
  inner_->setsockopt(level, option, value, length);
}
void MeteredStream::getsockname(struct sockaddr* addr, kj::uint* length) {
  inner_->getsockname(addr, length);
}
void MeteredStream::getpeername(struct sockaddr* addr, kj::uint* length) {
  inner_->getpeername(addr, length);
}
kj::Maybe<int> MeteredStream::getFd() const { return inner_->getFd(); }

}  // namespace rpc
