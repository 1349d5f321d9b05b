// Peers that were quiet for many ticks, which the heartbeat then leaves
// alone, and that then do something a bound or the heartbeat must see: the
// event itself puts them back in view. Each case is a peer quiet for ten
// ticks first; each bound must hold as for a peer that never was quiet.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <future>
#include <string>
#include <thread>

#include "InProcess.h"

namespace {

using namespace in_process;

constexpr auto kTick = 10 * kj::MILLISECONDS;
constexpr auto kQuiet = 100ms;  // ten ticks

rpc::ServerOptions Options() { return Heartbeat(100 * kj::MILLISECONDS, 300 * kj::MILLISECONDS, kTick); }

void Wait(kj::AsyncIoContext& io, std::chrono::milliseconds ms) {
  io.provider->getTimer().afterDelay(ms.count() * kj::MILLISECONDS).wait(io.waitScope);
}

// Registers of objects that are promises the peer never resolves, past a
// flow limit of about one call: the daemon reads nothing more from the peer.
// Held back for maxHeldBack, it is cut off.
TEST(QuietPeer, HeldBackAtTheFlowLimitIsCutOff) {
  auto options = Options();
  options.maxCallWords = 16;
  options.maxHeldBack = 300 * kj::MILLISECONDS;
  InProcessDaemon daemon(options);

  auto io = kj::setupAsyncIo();
  Session session(io, daemon.connect());
  session.list(io.waitScope);
  Wait(io, kQuiet);
  // Its calls fail as its connection goes.
  EXPECT_TRUE(StuckCallsFail(io, session, 5 * kj::SECONDS));
  EXPECT_EQ(Counters(daemon.server()).peersCutOff, 1u);
}

// A registry whose lists (about 100 KB each) are answered only once the
// test opens its gate, from any thread.
class GatedLists final : public TeleoMon::Registry::Server {
 public:
  explicit GatedLists(kj::ForkedPromise<void> gate) : gate_(kj::mv(gate)) {}
  kj::Promise<void> list(ListContext context) override {
    return gate_.addBranch().then([context]() mutable {
      auto ids = context.getResults().initIds(1000);
      const std::string id(100, 'x');
      for (unsigned i = 0; i < ids.size(); ++i) ids.set(i, id);
    });
  }

 private:
  kj::ForkedPromise<void> gate_;
};

// The peer asks for lists and stops reading; the daemon has nothing to read
// from it when the replies go out, long after. They fill the socket and
// wait: past deadAfter the peer is cut off.
TEST(QuietPeer, RepliesThatBackUpLongAfterTheCallsAreCutOff) {
  InProcessDaemon daemon(Options());
  kj::CrossThreadPromiseFulfiller<void>* open = nullptr;
  daemon.server().publish("gated", [&open](rpc::DeathNotifier&) -> capnp::Capability::Client {
    auto gate = kj::newPromiseAndCrossThreadFulfiller<void>();
    open = gate.fulfiller.get();
    return kj::heap<GatedLists>(gate.promise.attach(kj::mv(gate.fulfiller)).fork());
  });

  std::promise<void> sent, release;
  const int fd = daemon.connect().release();
  // Shows the daemon's end closing while the peer reads nothing.
  const kj::AutoCloseFd end(::dup(fd));
  std::thread reader([&] {
    auto io = kj::setupAsyncIo();
    Session session(io, kj::AutoCloseFd(fd));
    auto gated = session.lookUp("gated").castAs<TeleoMon::Registry>();
    kj::Vector<kj::Promise<void>> lists;
    for (int i = 0; i < 20; ++i) lists.add(gated.listRequest().send().ignoreResult());
    session.list(io.waitScope);  // the lists went out before it
    sent.set_value();
    release.get_future().wait();  // reads nothing meanwhile
  });
  sent.get_future().wait();
  std::this_thread::sleep_for(kQuiet);
  open->fulfill();
  const bool closed = EventuallyHolds([&] {
    pollfd hangUp{end.get(), POLLRDHUP, 0};
    return ::poll(&hangUp, 1, 0) > 0 && (hangUp.revents & (POLLHUP | POLLRDHUP)) != 0;
  });
  release.set_value();
  reader.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(Counters(daemon.server()).peersCutOff, 1u);
}

// An owner whose entry was cleared watches nothing and is not pinged; another
// peer then registers an object of that owner's, which it got from the
// registry. The owner hangs: it is found silent and the entry goes.
TEST(QuietPeer, OwnerWatchedAgainIsPingedAndFoundSilent) {
  InProcessDaemon daemon(Options());
  std::promise<void> cleared, release;
  const int fd = daemon.connect().release();
  auto io = kj::setupAsyncIo();
  auto& ws = io.waitScope;
  Session view(io, daemon.connect());
  std::promise<void> registered;
  std::promise<void> fetched;
  std::thread owner([&] {
    auto io = kj::setupAsyncIo();
    Session session(io, kj::AutoCloseFd(fd));
    session.registerObject(io.waitScope, "a", kj::heap<Object>());
    registered.set_value();
    // Answers while the view fetches the object, then clears the entry.
    auto got = fetched.get_future();
    while (got.wait_for(0s) != std::future_status::ready) Wait(io, 5ms);
    session.registerObject(io.waitScope, "a", nullptr);
    cleared.set_value();
    release.get_future().wait();  // hung: answers nothing from here on
  });
  registered.get_future().wait();
  auto get = view.registry().getRequest();
  get.setId("a");
  TeleoMon::T::Client object = get.send().wait(ws).getObj();
  fetched.set_value();
  cleared.get_future().wait();
  Wait(io, kQuiet);
  view.registerObject(ws, "b", kj::mv(object));
  const bool gone = Eventually(ws, io.provider->getTimer(), [&] { return !view.holdsObject(ws, "b"); });
  const auto counters = Counters(daemon.server());
  release.set_value();
  owner.join();
  EXPECT_TRUE(gone);
  EXPECT_EQ(counters.removalsHeartbeat, 1u);
}

}  // namespace
