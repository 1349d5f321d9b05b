// What the daemon reports of itself: the status figures, a latency histogram
// per registry operation, and an HTTP endpoint that serves both as metrics
// for scrapers (GET /metrics, the Prometheus text format) from the daemon's
// own event loop.
#pragma once

#include <kj/async-io.h>
#include <kj/io.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/rpc/Endpoint.h"
#include "runtime/rpc/PlacesByKey.h"
#include "runtime/rpc/Trace.h"

namespace kj {
class HttpHeaderTable;
class HttpServer;
}  // namespace kj

namespace TMonRegistrySvr {

// The figures of a status report.
struct StatusFigures {
  std::string version;
  std::uint64_t uptimeMs = 0;
  std::uint64_t entries = 0;
  std::uint64_t connections = 0;
  std::uint64_t registrations = 0;  // since start
  std::uint64_t removalsClosed = 0;
  std::uint64_t removalsHeartbeat = 0;
  std::uint64_t peersCutOff = 0;
  std::uint64_t watches = 0;
  std::uint64_t refusals = 0;             // calls refused by a quota or a limit
  std::uint64_t tlsHandshakesFailed = 0;
  std::uint64_t connectionsRefused = 0;   // closed at their user's cap (also peers cut off)
  std::uint64_t logRecordsDropped = 0;    // trace records lost: queue full, or the destination slow
  std::uint64_t logRecordsLeftOut = 0;    // trace records the rate limit left out
};

enum class Operation { Register, List, Get, Lookup, Entries, Watch, Status };
inline constexpr std::size_t kOperations = 7;
std::string_view OperationName(Operation operation);

// How long each operation took, from its call's arrival to its return, as a
// histogram of fixed buckets.
class Latencies final {
 public:
  // Upper bounds of the buckets, in seconds; a last bucket takes the rest.
  static constexpr std::array<double, 14> kBounds = {
      0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001,
      0.0025,  0.005,    0.01,    0.025,  0.1,     1.0,    10.0};

  void record(Operation operation, std::chrono::nanoseconds took);

  struct Histogram {
    std::array<std::uint64_t, kBounds.size() + 1> counts{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  const Histogram& of(Operation operation) const { return histograms_[static_cast<std::size_t>(operation)]; }

 private:
  std::array<Histogram, kOperations> histograms_{};
};

// The metrics text: every status figure and every histogram.
std::string RenderMetrics(const StatusFigures& status, const Latencies& latencies);

// The endpoint MONREGD_METRICS names: "HOST:PORT" as for MONREGD_ADDRESS, or
// a port alone for that port on the loopback address. Throws
// rpc::AddressError; a Unix socket is refused.
rpc::Endpoint MetricsEndpoint(std::string_view setting);

// What one scraper, and all of them, may hold of the metrics endpoint.
struct MetricsBounds {
  // Connections open at once per user (the uid of a peer on this host, else
  // its source address) and in all; one more is closed as soon as it is
  // accepted.
  std::size_t connectionsPerUser = 8;
  std::size_t connections = 64;
  // A response not taken by the peer within this time ends its connection,
  // so that a peer that asks and never reads holds nothing for long.
  kj::Duration writeTimeout = 10 * kj::SECONDS;
};

// Serves GET /metrics on a listening socket, with whatever `render` returns
// at each request; anything else is 404 (another path) or 405 (another
// method). Lives on the loop thread of `io`.
class MetricsServer final {
 public:
  using Render = kj::Function<std::string()>;
  // Requests it cannot take and connections past its bounds are recorded in
  // `trace`, when there is one, and reported nowhere else.
  MetricsServer(kj::AsyncIoContext& io, kj::AutoCloseFd listening, Render render, MetricsBounds bounds = {},
                rpc::Trace* trace = nullptr);
  ~MetricsServer() noexcept(false);
  KJ_DISALLOW_COPY(MetricsServer);

  // Metrics connections open now, in all.
  std::size_t openConnections() const { return open_.all(); }

 private:
  class Service;
  class QuietErrors;
  class ErrorHandler final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&&) override {}
  };
  kj::Promise<void> acceptLoop();
  void admit(kj::Own<kj::AsyncIoStream> stream);

  kj::Timer& timer_;
  const MetricsBounds bounds_;
  rpc::Trace* const trace_;
  rpc::PlacesByKey open_;  // connections open, by user key
  kj::Own<Service> service_;
  kj::Own<QuietErrors> quiet_;
  kj::Own<kj::ConnectionReceiver> receiver_;
  kj::Own<kj::HttpHeaderTable> headers_;
  kj::Own<kj::HttpServer> http_;
  ErrorHandler errors_;
  kj::TaskSet tasks_;  // destroyed first: its connections use the rest
};

}  // namespace TMonRegistrySvr
