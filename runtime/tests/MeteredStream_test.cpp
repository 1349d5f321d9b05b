// The buffered stream under the RPC transport, against real sockets: reads
// come out whole and in order whatever buffer serves them, small writes leave
// together once the loop runs dry, a large write keeps its place behind
// gathered bytes, and a stream flushed from inside another stream's call
// never throws its own failure into that call.
#include "runtime/rpc/MeteredStream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/debug.h>
#include <kj/io.h>
#include <kj/timer.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connected pair: the stream under test on one end, a plain descriptor on
// the other for the test to play the peer with.
struct Pair {
  Pair() {
    int fds[2];
    KJ_SYSCALL(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    ours = kj::AutoCloseFd(fds[0]);
    peer = kj::AutoCloseFd(fds[1]);
  }
  kj::AutoCloseFd ours;
  kj::AutoCloseFd peer;
};

// Forwards to a real stream, but ending it fails: a peer that vanished after
// taking the last bytes.
class FailingShutdown final : public kj::AsyncIoStream {
 public:
  explicit FailingShutdown(kj::Own<kj::AsyncIoStream> inner) : inner_(kj::mv(inner)) {}
  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    return inner_->tryRead(buffer, minBytes, maxBytes);
  }
  kj::Promise<void> write(const void* buffer, size_t size) override { return inner_->write(buffer, size); }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    return inner_->write(pieces);
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override { KJ_FAIL_SYSCALL("shutdown(fd, SHUT_WR)", ENOTCONN); }
  kj::Maybe<int> getFd() const override { return inner_->getFd(); }

 private:
  kj::Own<kj::AsyncIoStream> inner_;
};

// A stream that encodes what it writes (each byte plus one), as TLS does,
// and still tells the socket's descriptor beneath, as kj's TLS stream does.
class Encoding final : public kj::AsyncIoStream {
 public:
  explicit Encoding(kj::Own<kj::AsyncIoStream> inner) : inner_(kj::mv(inner)) {}
  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    return inner_->tryRead(buffer, minBytes, maxBytes);
  }
  kj::Promise<void> write(const void* buffer, size_t size) override {
    auto encoded = kj::heapArray<kj::byte>(size);
    for (size_t i = 0; i < size; ++i) encoded[i] = static_cast<const kj::byte*>(buffer)[i] + 1;
    auto promise = inner_->write(encoded.begin(), size);
    return promise.attach(kj::mv(encoded));
  }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    kj::Vector<kj::byte> joined;
    for (auto piece : pieces) joined.addAll(piece);
    auto bytes = joined.releaseAsArray();
    auto promise = write(bytes.begin(), bytes.size());
    return promise.attach(kj::mv(bytes));
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  kj::Maybe<int> getFd() const override { return inner_->getFd(); }

 private:
  kj::Own<kj::AsyncIoStream> inner_;
};

// A stream whose reads wait until the test completes them, through a
// fulfiller that outlives the stream; writes go nowhere.
class HeldReads final : public kj::AsyncIoStream {
 public:
  explicit HeldReads(kj::Maybe<kj::Own<kj::PromiseFulfiller<size_t>>>& pending) : pending_(pending) {}
  kj::Promise<size_t> tryRead(void*, size_t, size_t) override {
    auto paf = kj::newPromiseAndFulfiller<size_t>();
    pending_ = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
  }
  kj::Promise<void> write(const void*, size_t) override { return kj::READY_NOW; }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>>) override { return kj::READY_NOW; }
  kj::Promise<void> whenWriteDisconnected() override { return kj::NEVER_DONE; }
  void shutdownWrite() override {}

 private:
  kj::Maybe<kj::Own<kj::PromiseFulfiller<size_t>>>& pending_;
};

// An event loop and the manual clock the streams under test read.
class Loop {
 public:
  // A plain socket's stream, which may write to the descriptor directly.
  std::unique_ptr<rpc::MeteredStream> wrap(kj::AutoCloseFd fd, bool failingShutdown = false) {
    const int raw = fd.get();
    kj::Own<kj::AsyncIoStream> socket = io_.lowLevelProvider->wrapSocketFd(kj::mv(fd));
    if (failingShutdown) socket = kj::heap<FailingShutdown>(kj::mv(socket));
    return std::make_unique<rpc::MeteredStream>(kj::mv(socket), clock_, [] { return true; }, [] {}, raw);
  }
  // A stream over `inner`, given no descriptor: every byte goes through it.
  std::unique_ptr<rpc::MeteredStream> wrapLayered(kj::Own<kj::AsyncIoStream> inner) {
    return std::make_unique<rpc::MeteredStream>(kj::mv(inner), clock_, [] { return true; }, [] {});
  }
  kj::Own<kj::AsyncIoStream> socket(kj::AutoCloseFd fd) { return io_.lowLevelProvider->wrapSocketFd(kj::mv(fd)); }
  // Runs the loop until it has nothing left, the flushes included.
  void runDry() { io_.waitScope.poll(); }
  // Runs the loop until `done`, for at most a few seconds.
  void runUntil(const std::atomic<bool>& done) {
    for (int i = 0; i < 5000 && !done; ++i) io_.provider->getTimer().afterDelay(1 * kj::MILLISECONDS).wait(io_.waitScope);
  }

  kj::AsyncIoContext io_ = kj::setupAsyncIo();
  kj::TimerImpl clock_{kj::origin<kj::TimePoint>()};
};

class MeteredStreamTest : public ::testing::Test {
 protected:
  MeteredStreamTest() : loop_(std::make_unique<Loop>()), io_(loop_->io_), clock_(loop_->clock_) {}
  std::unique_ptr<rpc::MeteredStream> wrap(kj::AutoCloseFd fd, bool failingShutdown = false) {
    return loop_->wrap(kj::mv(fd), failingShutdown);
  }
  std::unique_ptr<rpc::MeteredStream> wrapEncoding(kj::AutoCloseFd fd) {
    return loop_->wrapLayered(kj::heap<Encoding>(loop_->socket(kj::mv(fd))));
  }
  std::unique_ptr<rpc::MeteredStream> wrapHeldReads(kj::Maybe<kj::Own<kj::PromiseFulfiller<size_t>>>& pending) {
    return loop_->wrapLayered(kj::heap<HeldReads>(pending));
  }
  void runDry() { loop_->runDry(); }
  void runUntil(const std::atomic<bool>& done) { loop_->runUntil(done); }

  std::unique_ptr<Loop> loop_;
  kj::AsyncIoContext& io_;
  kj::TimerImpl& clock_;
};

std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

void WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd, size_t size) {
  std::string bytes(size, '\0');
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::read(fd, bytes.data() + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// Messages as the transport reads them: an 8-byte header, then the body in
// one read. Sizes around the small idle buffer, the large one and beyond it.
TEST_F(MeteredStreamTest, ReadsComeOutWholeAndInOrderWhateverBufferServesThem) {
  struct Case {
    const char* name;
    std::vector<size_t> bodies;
  };
  const Case cases[] = {
      {"one small message", {40}},
      {"a burst of small messages", std::vector<size_t>(300, 24)},
      {"larger than the idle buffer", {3000}},
      {"a burst that fills the large buffer many times", std::vector<size_t>(40, 2000)},
      {"as large as the large buffer: straight to the caller", {20000, 8, 70000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto stream = wrap(kj::mv(pair.ours));
    std::string sent;
    for (size_t i = 0; i < c.bodies.size(); ++i) sent += Pattern(8 + c.bodies[i], static_cast<char>(i));
    std::thread peer([&] { WriteAll(pair.peer.get(), sent); });
    std::string got;
    for (size_t body : c.bodies) {
      std::string message(8 + body, '\0');
      ASSERT_EQ(stream->tryRead(message.data(), 8, 8).wait(io_.waitScope), 8u);
      ASSERT_EQ(stream->tryRead(message.data() + 8, body, body).wait(io_.waitScope), body);
      got += message;
    }
    peer.join();
    EXPECT_TRUE(got == sent);
  }
}

TEST_F(MeteredStreamTest, SmallWritesLeaveTogetherOnceTheLoopRunsDry) {
  Pair pair;
  auto stream = wrap(kj::mv(pair.ours));
  const std::string pieces[] = {"abc", "defg", "hi"};
  std::vector<kj::Promise<void>> writes;
  for (const auto& piece : pieces) writes.push_back(stream->write(piece.data(), piece.size()));
  // Each resolved at once: the bytes are copied.
  char buffer[64];
  EXPECT_EQ(::recv(pair.peer.get(), buffer, sizeof buffer, MSG_DONTWAIT), -1) << "sent before the loop ran dry";
  runDry();
  const ssize_t n = ::recv(pair.peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_EQ(n, 9) << "not in one piece";
  EXPECT_EQ(std::string(buffer, 9), "abcdefghi");
  for (auto& write : writes) EXPECT_TRUE(write.poll(io_.waitScope));
}

// A loop that never runs dry, kept busy by work that reads and writes no
// stream (TLS handshakes, HTTP requests): gathered bytes still leave once they
// have waited the bound on the loop's clock, at the timer that clock fires.
TEST_F(MeteredStreamTest, SmallWritesLeaveWithinTheBoundWhileOtherWorkKeepsTheLoopBusy) {
  Pair pair;
  auto stream = wrap(kj::mv(pair.ours));
  (void)stream->write("ping", 4);
  constexpr kj::Duration kStep = 50 * kj::MICROSECONDS;
  kj::Duration waited = 0 * kj::SECONDS;
  bool arrived = false;
  // Each turn queues the next one before the flush could run, and moves the
  // clock on as a poll of a busy loop does.
  std::function<kj::Promise<void>(int)> busy = [&](int turns) -> kj::Promise<void> {
    char byte;
    if (::recv(pair.peer.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 1) arrived = true;
    if (arrived || turns == 0) return kj::READY_NOW;
    waited += kStep;
    clock_.advanceTo(clock_.now() + kStep);
    return kj::evalLater([&busy, turns] { return busy(turns - 1); });
  };
  busy(1000).wait(io_.waitScope);
  ASSERT_TRUE(arrived) << "the bytes waited for the loop to run dry";
  EXPECT_LE(waited, rpc::MeteredStream::kFlushBound + kStep);
}

// A stream layered over the socket (TLS) gets every byte to write, small and
// large, even though it tells the socket's descriptor beneath: bytes written
// to that descriptor directly would reach the peer unencoded.
TEST_F(MeteredStreamTest, LayeredStreamsWriteEveryByteThemselves) {
  Pair pair;
  auto stream = wrapEncoding(kj::mv(pair.ours));
  const std::string small = "abc", large = Pattern(20000, 'q');
  (void)stream->write(small.data(), small.size());
  runDry();
  stream->write(large.data(), large.size()).wait(io_.waitScope);
  std::string expected = small + large;
  for (char& c : expected) c = static_cast<char>(c + 1);
  EXPECT_TRUE(ReadAll(pair.peer.get(), expected.size()) == expected);
}

// The socket takes only part of the gathered bytes; a large write that comes
// meanwhile follows them, and so does whatever is written after it.
TEST_F(MeteredStreamTest, LargeWriteKeepsItsPlaceBehindGatheredBytes) {
  Pair pair;
  const int small = 4096;
  ::setsockopt(pair.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto stream = wrap(kj::mv(pair.ours));
  std::vector<std::string> pieces;
  for (int i = 0; i < 6; ++i) pieces.push_back(Pattern(10000, static_cast<char>('a' + i)));
  pieces.push_back(Pattern(100000, 'L'));
  pieces.push_back(Pattern(100, 'z'));
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();

  std::string received;
  std::atomic<bool> done{false};
  std::thread peer([&] {
    received = ReadAll(pair.peer.get(), total);
    done = true;
  });
  for (size_t i = 0; i + 2 < pieces.size(); ++i) (void)stream->write(pieces[i].data(), pieces[i].size());
  runDry();  // the socket fills; the rest waits for it
  stream->write(pieces[pieces.size() - 2].data(), pieces[pieces.size() - 2].size()).wait(io_.waitScope);
  (void)stream->write(pieces.back().data(), pieces.back().size());
  runUntil(done);
  if (!done) ::shutdown(pair.peer.get(), SHUT_RDWR);  // ends the peer's read: the test fails, bounded
  peer.join();
  std::string sent;
  for (const auto& piece : pieces) sent += piece;
  EXPECT_TRUE(received == sent);
}

// A stream whose bytes waited past the bound while the loop never ran dry is
// flushed by the next read of another stream. When that flush fails, the
// failure is the stale stream's: the read it ran inside goes on.
TEST_F(MeteredStreamTest, FlushInsideAnotherStreamsCallThrowsNothingIntoIt) {
  struct Case {
    const char* name;
    bool peerGone;          // the write fails
    bool failingShutdown;   // the bytes go, the end of the stream fails
  };
  const Case cases[] = {
      {"peer gone: the socket's write fails", true, false},
      {"the end of the stream fails after its bytes went", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair busy, stale;
    auto reader = wrap(kj::mv(busy.ours));
    auto stuck = wrap(kj::mv(stale.ours), c.failingShutdown);
    (void)stuck->write("x", 1);
    stuck->shutdownWrite();  // waits for the gathered byte
    if (c.peerGone) stale.peer = nullptr;
    clock_.advanceTo(clock_.now() + 1 * kj::MILLISECONDS);

    WriteAll(busy.peer.get(), "hello");
    char buffer[5];
    ASSERT_EQ(reader->tryRead(buffer, 5, 5).wait(io_.waitScope), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    runDry();
    if (c.peerGone) {
      EXPECT_ANY_THROW(stuck->write("y", 1).wait(io_.waitScope));
    }
  }
}

// A read dropped before it completes takes nothing with it: the bytes it
// waited for, whether they had reached the socket or not, go to the next
// read, whole and in order.
TEST_F(MeteredStreamTest, ReadDroppedWhilePendingLeavesTheBytesToTheNextRead) {
  struct Case {
    const char* name;
    size_t size;           // of each read
    bool arrivedBeforeDrop;
  };
  const Case cases[] = {
      {"into the buffer, nothing sent yet", 100, false},
      {"into the buffer, the bytes already in the socket", 100, true},
      {"straight to the caller, nothing sent yet", 20000, false},
      {"straight to the caller, the bytes already in the socket", 20000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto stream = wrap(kj::mv(pair.ours));
    const std::string first = Pattern(c.size, 'a'), second = Pattern(c.size, 'b');
    std::string dropped(c.size, '\0');
    {
      auto read = stream->tryRead(dropped.data(), c.size, c.size);
      EXPECT_FALSE(read.poll(io_.waitScope));
      if (c.arrivedBeforeDrop) WriteAll(pair.peer.get(), first);
    }
    EXPECT_EQ(stream->readsAlive(), 0u);
    if (!c.arrivedBeforeDrop) WriteAll(pair.peer.get(), first);
    std::thread peer([&] { WriteAll(pair.peer.get(), second); });
    std::string got(2 * c.size, '\0');
    EXPECT_EQ(stream->tryRead(got.data(), c.size, c.size).wait(io_.waitScope), c.size);
    EXPECT_EQ(stream->tryRead(got.data() + c.size, c.size, c.size).wait(io_.waitScope), c.size);
    peer.join();
    EXPECT_TRUE(got == first + second);
    EXPECT_EQ(stream->readsAlive(), 0u);
  }
}

// Reads served from the buffer can be outstanding together, more of them
// than the stream keeps promises for; each keeps its own result, whatever
// order they are taken in, and one more waits for the socket meanwhile.
TEST_F(MeteredStreamTest, ReadsOutstandingTogetherKeepTheirOwnResults) {
  Pair pair;
  auto stream = wrap(kj::mv(pair.ours));
  const std::string sent = Pattern(40, 'k');
  WriteAll(pair.peer.get(), sent.substr(0, 32));
  std::string got(40, '\0');
  ASSERT_EQ(stream->tryRead(got.data(), 8, 8).wait(io_.waitScope), 8u);  // takes all 32 into the buffer
  std::vector<kj::Promise<size_t>> reads;
  for (size_t at = 8; at < 40; at += 8) reads.push_back(stream->tryRead(got.data() + at, 8, 8));
  EXPECT_EQ(stream->readsAlive(), 4u);
  EXPECT_GE(stream->readsAllocated(), 1u) << "more promises alive than pooled: some come from the heap";
  EXPECT_FALSE(reads.back().poll(io_.waitScope)) << "the last read waits for the socket";
  WriteAll(pair.peer.get(), sent.substr(32));
  for (size_t i = reads.size(); i-- > 0;) EXPECT_EQ(reads[i].wait(io_.waitScope), 8u);
  reads.clear();
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(stream->readsAlive(), 0u);
}

// Promises of a stream outlive it safely: a read served from the buffer and
// a write keep their results, a read waiting on the socket fails or never
// completes, and one whose socket read completes after the stream has gone
// fails without touching the stream. Dropped unread or after, none touches
// freed memory (the sanitizer run shows it).
TEST_F(MeteredStreamTest, PromisesOutliveTheirStream) {
  struct Case {
    const char* name;
    bool wait;  // take the results before dropping them
  };
  const Case cases[] = {{"dropped unread", false}, {"taken, then dropped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto stream = wrap(kj::mv(pair.ours));
    WriteAll(pair.peer.get(), Pattern(16, 's'));
    char buffer[16];
    ASSERT_EQ(stream->tryRead(buffer, 8, 8).wait(io_.waitScope), 8u);
    auto buffered = stream->tryRead(buffer + 8, 8, 8);
    char more[8];
    auto waiting = stream->tryRead(more, 8, 8);
    auto write = stream->write("w", 1);

    kj::Maybe<kj::Own<kj::PromiseFulfiller<size_t>>> held;
    auto layered = wrapHeldReads(held);
    char late[8];
    auto completedLate = layered->tryRead(late, 8, 8);
    EXPECT_FALSE(completedLate.poll(io_.waitScope));

    stream = nullptr;
    layered = nullptr;
    KJ_IF_MAYBE(fulfiller, held) { (*fulfiller)->fulfill(8); }
    if (!c.wait) continue;
    EXPECT_EQ(buffered.wait(io_.waitScope), 8u);
    EXPECT_NO_THROW(write.wait(io_.waitScope));
    if (waiting.poll(io_.waitScope)) {
      EXPECT_ANY_THROW(waiting.wait(io_.waitScope));
    }
    ASSERT_TRUE(completedLate.poll(io_.waitScope));
    EXPECT_ANY_THROW(completedLate.wait(io_.waitScope));
  }
}

// A small write's promise is ready at once and stays so while later writes
// come and go: promises held across writes and flushes all resolve, and the
// bytes leave in the order written.
TEST_F(MeteredStreamTest, WritePromisesHeldPastLaterWritesStayResolved) {
  Pair pair;
  auto stream = wrap(kj::mv(pair.ours));
  std::vector<kj::Promise<void>> writes;
  writes.push_back(stream->write("ab", 2));
  writes.push_back(stream->write("cd", 2));
  runDry();  // the first two leave
  writes.push_back(stream->write("ef", 2));
  for (auto& write : writes) EXPECT_TRUE(write.poll(io_.waitScope));
  writes.push_back(stream->write("gh", 2));
  for (auto& write : writes) EXPECT_NO_THROW(write.wait(io_.waitScope));
  runDry();
  EXPECT_EQ(ReadAll(pair.peer.get(), 8), "abcdefgh");
}

}  // namespace
