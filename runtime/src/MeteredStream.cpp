#include "runtime/rpc/MeteredStream.h"

#include <cstring>

namespace rpc {

MeteredStream::MeteredStream(kj::Own<kj::AsyncIoStream> inner, const kj::Timer& clock)
    : inner_(kj::mv(inner)),
      clock_(clock),
      lastReceived_(clock.now()),
      buffer_(kj::heapArray<kj::byte>(kBufferSize)) {}

size_t MeteredStream::takeBuffered(kj::byte* dst, size_t maxBytes) {
  const size_t n = kj::min(maxBytes, end_ - begin_);
  std::memcpy(dst, buffer_.begin() + begin_, n);
  begin_ += n;
  return n;
}

void MeteredStream::noteReceived(size_t bytes) {
  if (bytes > 0) lastReceived_ = clock_.now();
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
    return inner_->tryRead(dst, minBytes, maxBytes).then([this, taken](size_t got) {
      noteReceived(got);
      return taken + got;
    });
  }
  return inner_->tryRead(buffer_.begin(), minBytes, kBufferSize)
      .then([this, dst, maxBytes, taken](size_t got) {
        noteReceived(got);
        begin_ = 0;
        end_ = got;
        return taken + takeBuffered(dst, maxBytes);
      });
}

kj::Promise<void> MeteredStream::write(const void* buffer, size_t size) {
  return inner_->write(buffer, size);
}

kj::Promise<void> MeteredStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  return inner_->write(pieces);
}

kj::Promise<void> MeteredStream::whenWriteDisconnected() { return inner_->whenWriteDisconnected(); }
void MeteredStream::shutdownWrite() { inner_->shutdownWrite(); }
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
