#include "runtime/rpc/MeteredStream.h"

#include <cstring>

namespace rpc {

MeteredStream::MeteredStream(kj::Own<kj::AsyncIoStream> inner, kj::Timer& clock,
                             kj::Function<bool()> mayRead, kj::Function<void()> refused)
    : inner_(kj::mv(inner)),
      clock_(clock),
      mayRead_(kj::mv(mayRead)),
      refused_(kj::mv(refused)),
      lastReceived_(clock.now()),
      readingChanged_(lastReceived_),
      buffer_(kj::heapArray<kj::byte>(kBufferSize)) {}

size_t MeteredStream::takeBuffered(kj::byte* dst, size_t maxBytes) {
  const size_t n = kj::min(maxBytes, end_ - begin_);
  std::memcpy(dst, buffer_.begin() + begin_, n);
  begin_ += n;
  return n;
}

void MeteredStream::noteReceived(size_t bytes) {
  reading_ = false;
  readingChanged_ = clock_.now();
  if (bytes > 0) lastReceived_ = readingChanged_;
}

kj::Promise<size_t> MeteredStream::readSocket(void* buffer, size_t minBytes, size_t maxBytes) {
  if (mayRead_()) {
    reading_ = true;
    readingChanged_ = clock_.now();
    return inner_->tryRead(buffer, minBytes, maxBytes);
  }
  if (!refusing_) {
    refusing_ = true;
    refusal_ = kj::evalLater([this] { refused_(); }).eagerlyEvaluate(nullptr);
  }
  return kj::Promise<size_t>(kj::NEVER_DONE);
}

kj::Promise<size_t> MeteredStream::tryRead(void* buffer, size_t minBytes, size_t maxBytes) {
  auto* dst = static_cast<kj::byte*>(buffer);
  const size_t taken = takeBuffered(dst, maxBytes);
  if (taken >= minBytes) return taken;
  dst += taken;
  minBytes -= taken;
  maxBytes -= taken;

  // A read as large as the buffer goes straight to the caller's memory.
  if (maxBytes >= kBufferSize) {
    return readSocket(dst, minBytes, maxBytes).then([this, taken](size_t got) {
      noteReceived(got);
      return taken + got;
    });
  }
  return readSocket(buffer_.begin(), minBytes, kBufferSize)
      .then([this, dst, maxBytes, taken](size_t got) {
        noteReceived(got);
        begin_ = 0;
        end_ = got;
        return taken + takeBuffered(dst, maxBytes);
      });
}

kj::Promise<void> MeteredStream::write(const void* buffer, size_t size) {
  const kj::ArrayPtr<const kj::byte> piece(static_cast<const kj::byte*>(buffer), size);
  return write(kj::arrayPtr(&piece, 1));
}

kj::Promise<void> MeteredStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  KJ_IF_MAYBE(failure, writeFailure_) { return kj::cp(*failure); }
  size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  // A large write with nothing ahead of it goes out as it is, uncopied; the
  // caller keeps its bytes until the promise resolves and writes nothing else
  // meanwhile.
  if (!flushing_ && size >= kBufferSize) return inner_->write(pieces);

  gather(pieces);
  if (!flushing_) {
    flushing_ = true;
    // Once the loop has nothing else to run, or after a short bound when
    // it always has: a loaded loop must not hold replies back for long.
    flushTask_ = kj::evalLast([] {})
                     .exclusiveJoin(clock_.afterDelay(kFlushBound))
                     .then([this] { return flush(); })
                     .eagerlyEvaluate([this](kj::Exception&& e) { flushed(kj::mv(e)); });
  }
  if (gathered_.size() <= kMaxGathered) return kj::READY_NOW;
  return whenFlushed();
}

void MeteredStream::gather(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  for (const auto& piece : pieces) gathered_.insert(gathered_.end(), piece.begin(), piece.end());
}

kj::Promise<void> MeteredStream::flush() {
  if (gathered_.empty()) {
    flushed(nullptr);
    return kj::READY_NOW;
  }
  // What arrives while this write is under way gathers for the next one.
  writing_.swap(gathered_);
  gathered_.clear();
  return inner_->write(writing_.data(), writing_.size()).then([this] {
    // A burst (a long list, say) must not pin its buffer for the connection's life.
    if (writing_.capacity() > kMaxGathered) {
      std::vector<kj::byte>().swap(writing_);
    } else {
      writing_.clear();
    }
    return flush();
  });
}

// Everything gathered is out, or the socket failed.
void MeteredStream::flushed(kj::Maybe<kj::Exception> failure) {
  flushing_ = false;
  auto waiters = kj::mv(flushWaiters_);
  KJ_IF_MAYBE(e, failure) {
    writeFailure_ = kj::cp(*e);
    gathered_.clear();
    for (auto& waiter : waiters) waiter->reject(kj::cp(*e));
    return;
  }
  for (auto& waiter : waiters) waiter->fulfill();
  if (shutdownAfterFlush_) {
    shutdownAfterFlush_ = false;
    inner_->shutdownWrite();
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
  if (flushing_) {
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
