/*
 * Turns the daemon's status figures and per-operation latencies into Prometheus text and serves
 * that text over HTTP. Latencies are counted in separate buckets as calls finish and only become
 * cumulative when rendered. For each connection, control runs from the accept loop through
 * admission, which counts it against the user's and the total bound, into kj's HTTP server, whose
 * service calls the render function anew for each request. The accept loop and the admitted
 * connections all live in one task set, so destroying that set cancels them. A stream wrapper
 * limits how long a peer may take to accept a write.
 */
#include "Metrics.h"

#include <kj/compat/http.h>

#include <cstdio>

#include "runtime/rpc/Principal.h"

namespace TMonRegistrySvr {

// The names become the `operation` label of the rendered histogram, so changing one starts a new
// time series for scrapers.
std::string_view OperationName(Operation operation) {
  switch (operation) {
    case Operation::Register: return "register";
    case Operation::List: return "list";
    case Operation::Get: return "get";
    case Operation::Lookup: return "lookup";
    case Operation::Entries: return "entries";
    case Operation::Watch: return "watch";
    case Operation::Status: return "status";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new enumerator is not handled above.
  return "unknown";
}

// Puts one duration into a single bucket, the first whose upper bound is not below it. For 30 us,
// 0.00003 exceeds 0.00001 and 0.000025 but not 0.00005, so index 2 is counted. A duration equal to
// a bound stays in that bound's bucket, which agrees with the "less than or equal" meaning of the
// `le` label. Above 10 s the loop stops at index 14, the extra slot that `counts` has beyond
// kBounds.
void Latencies::record(Operation operation, std::chrono::nanoseconds took) {
  Histogram& histogram = histograms_[static_cast<std::size_t>(operation)];
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  ++histogram.counts[bucket];
  // Raised together with one bucket, so `count` equals the sum of `counts`; RenderMetrics relies
  // on this for its +Inf line.
  ++histogram.count;
  histogram.sumSeconds += seconds;
}

namespace {

// Appends one metric without labels as three lines: HELP, TYPE and the sample, for instance
// "monregd_entries 12". The help text goes in as it is, so it must stay on one line.
void Metric(std::string& out, const char* name, const char* type, const char* help, std::uint64_t value) {
  out += "# HELP monregd_";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE monregd_";
  out += name;
  out += ' ';
  out += type;
  out += "\nmonregd_";
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

std::string Number(double value) {
  char text[32];
  // Nine significant digits keep small values that std::to_string, with its six decimals, would
  // round away. The bound 0.00001 is printed as "1e-05" and 0.1 as "0.1"; the longest result of
  // this format fits well within 32 characters.
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

std::string RenderMetrics(const StatusFigures& status, const Latencies& latencies) {
  std::string out;
  // Written by hand because Metric() has no labels. The value is a constant 1; the information is
  // in the `version` label.
  out += "# HELP monregd_build_info The daemon's version.\n# TYPE monregd_build_info gauge\n";
  out += "monregd_build_info{version=\"" + status.version + "\"} 1\n";
  // Integer division drops the fraction: 1999 ms is reported as 1 second.
  Metric(out, "uptime_seconds", "gauge", "Seconds since the daemon started.", status.uptimeMs / 1000);
  Metric(out, "entries", "gauge", "Entries in the registry now.", status.entries);
  Metric(out, "connections", "gauge", "Connections open now.", status.connections);
  Metric(out, "registrations_total", "counter", "Registrations applied since start.", status.registrations);
  Metric(out, "removals_closed_total", "counter", "Owners removed because their connection closed.",
         status.removalsClosed);
  Metric(out, "removals_heartbeat_total", "counter", "Owners removed because the heartbeat found them silent.",
         status.removalsHeartbeat);
  Metric(out, "peers_cut_off_total", "counter", "Peers disconnected by a limit.", status.peersCutOff);
  Metric(out, "watches", "gauge", "Watches open now.", status.watches);
  Metric(out, "refusals_total", "counter", "Calls refused by a quota or a limit.", status.refusals);
  Metric(out, "tls_handshakes_failed_total", "counter", "TLS handshakes that failed or timed out.",
         status.tlsHandshakesFailed);
  Metric(out, "connections_refused_total", "counter", "Connections closed at once at their user's cap.",
         status.connectionsRefused);
  Metric(out, "log_records_dropped_total", "counter", "Trace records lost to a full queue or a slow destination.",
         status.logRecordsDropped);
  Metric(out, "log_records_left_out_total", "counter", "Trace records the rate limit left out.",
         status.logRecordsLeftOut);

  out += "# HELP monregd_operation_seconds Time from a call's arrival to its return, per operation.\n";
  out += "# TYPE monregd_operation_seconds histogram\n";
  // Walks the enumerators by number, so kOperations must equal their count and they must stay
  // numbered from 0 without gaps.
  for (std::size_t i = 0; i < kOperations; ++i) {
    const auto operation = static_cast<Operation>(i);
    const std::string label = "operation=\"" + std::string(OperationName(operation)) + "\"";
    const Latencies::Histogram& histogram = latencies.of(operation);
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < Latencies::kBounds.size(); ++b) {
      // The text format wants each bucket to include all smaller ones, while record() keeps them
      // apart. Stored counts of 2, 3 and 1 are written as 2, 5 and 6.
      cumulative += histogram.counts[b];
      out += "monregd_operation_seconds_bucket{" + label + ",le=\"" + Number(Latencies::kBounds[b]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    // The +Inf bucket covers every observation, including those past the last bound, which the
    // loop above does not visit. It must equal the _count line, so both are taken from `count`.
    out += "monregd_operation_seconds_bucket{" + label + ",le=\"+Inf\"} " + std::to_string(histogram.count) + "\n";
    out += "monregd_operation_seconds_sum{" + label + "} " + Number(histogram.sumSeconds) + "\n";
    out += "monregd_operation_seconds_count{" + label + "} " + std::to_string(histogram.count) + "\n";
  }
  return out;
}

rpc::Endpoint MetricsEndpoint(std::string_view setting) {
  const bool portOnly = !setting.empty() && setting.find_first_not_of("0123456789") == std::string_view::npos;
  rpc::Endpoint endpoint = rpc::Endpoint::Parse(portOnly ? "127.0.0.1:" + std::string(setting) : std::string(setting));
  if (endpoint.kind != rpc::Endpoint::Kind::Tcp) throw rpc::AddressError("metrics are served over TCP only");
  return endpoint;
}

// The one resource, GET /metrics.
class MetricsServer::Service final : public kj::HttpService {
 public:
  Service(kj::HttpHeaderTable& table, Render render) : table_(table), render_(kj::mv(render)) {}

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url, const kj::HttpHeaders&,
                            kj::AsyncInputStream&, Response& response) override {
    // A query string is accepted and ignored, so "/metrics?x=1" is served while "/metricsx" is
    // not. The path is tested before the method, so a POST to another path gets 404 rather than
    // 405.
    if (url != "/metrics" && !url.startsWith("/metrics?")) {
      return response.sendError(404, "Not Found", table_);
    }
    if (method != kj::HttpMethod::GET && method != kj::HttpMethod::HEAD) {
      kj::HttpHeaders headers(table_);
      headers.add("Allow", "GET, HEAD");
      return response.sendError(405, "Method Not Allowed", headers);
    }
    // The text is on the heap because the write below keeps a pointer to its bytes after this
    // function has returned. Moving the Own leaves the string where it is, whereas moving a short
    // std::string itself could move its characters.
    auto body = kj::heap<std::string>(render_());
    kj::HttpHeaders headers(table_);
    headers.set(kj::HttpHeaderId::CONTENT_TYPE, "text/plain; version=0.0.4; charset=utf-8");
    auto stream = response.send(200, "OK", headers, body->size());
    // HEAD is rendered too, so that the length in its headers is the one a GET would have at this
    // moment, but no body is written.
    if (method == kj::HttpMethod::HEAD) return kj::READY_NOW;
    auto written = stream->write(body->data(), body->size());
    // The stream and the text must both live until the write completes, so the promise owns them.
    return written.attach(kj::mv(stream), kj::mv(body));
  }

 private:
  kj::HttpHeaderTable& table_;
  Render render_;
};

namespace {

// A connection's stream whose every write must finish within a time bound:
// past it the write fails, and the HTTP server drops the connection.
class WriteDeadline final : public kj::AsyncIoStream {
 public:
  WriteDeadline(kj::Own<kj::AsyncIoStream> inner, kj::Timer& timer, kj::Duration limit)
      : inner_(kj::mv(inner)), timer_(timer), limit_(limit) {}

  // Reads carry no deadline here. How long a peer may take over its request is left to the HTTP
  // server's own timeouts, which the constructor leaves at their defaults.
  kj::Promise<size_t> read(void* buffer, size_t minBytes, size_t maxBytes) override {
    return inner_->read(buffer, minBytes, maxBytes);
  }
  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    return inner_->tryRead(buffer, minBytes, maxBytes);
  }
  kj::Maybe<uint64_t> tryGetLength() override { return inner_->tryGetLength(); }
  kj::Promise<void> write(const void* buffer, size_t size) override {
    // The limit applies to each write, not to the connection's life. As request() hands over the
    // body in one write, the whole body has to be taken within it. Both overloads need the
    // timeout, since the HTTP server may use either.
    return timer_.timeoutAfter(limit_, inner_->write(buffer, size));
  }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    return timer_.timeoutAfter(limit_, inner_->write(pieces));
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void abortRead() override { inner_->abortRead(); }
  void getsockopt(int level, int option, void* value, kj::uint* length) override {
    inner_->getsockopt(level, option, value, length);
  }
  void setsockopt(int level, int option, const void* value, kj::uint length) override {
    inner_->setsockopt(level, option, value, length);
  }
  void getsockname(struct sockaddr* addr, kj::uint* length) override { inner_->getsockname(addr, length); }
  void getpeername(struct sockaddr* addr, kj::uint* length) override { inner_->getpeername(addr, length); }
  // Passed on like the other socket calls, so wrapping does not hide the descriptor from code that
  // asks for it.
  kj::Maybe<int> getFd() const override { return inner_->getFd(); }

 private:
  kj::Own<kj::AsyncIoStream> inner_;
  kj::Timer& timer_;
  const kj::Duration limit_;
};

// Whose connection this is, for the per-user bound: the uid of a peer on
// this host, else its source address without the port.
std::string UserKey(kj::AsyncIoStream& stream) {
  KJ_IF_MAYBE(fd, stream.getFd()) {
    const rpc::Principal peer = rpc::IdentifyPeer(*fd);
    // A peer known by uid is counted under its account, whichever address it connects from.
    if (peer.kind == rpc::Principal::Kind::User) return peer.account();
    return "host:" + peer.address.substr(0, peer.address.rfind(':'));
  }
  // Streams without a descriptor share this one key, and so one user's allowance.
  return "unknown";
}

}  // namespace

// kj's HTTP server reports a request it cannot take (headers past its bound,
// a failed write) on standard error, for anyone who sends one. Such requests
// are refused to the peer and go to the trace, rate-limited, or nowhere.
class MetricsServer::QuietErrors final : public kj::HttpServerErrorHandler {
 public:
  QuietErrors(kj::HttpHeaderTable& table, rpc::Trace* trace) : table_(table), trace_(trace) {}

  kj::Promise<void> handleApplicationError(kj::Exception exception,
                                           kj::Maybe<kj::HttpService::Response&> response) override {
    if (trace_ != nullptr) {
      rpc::TraceRecord record(rpc::TraceEvent::LibraryError);
      const kj::StringPtr text = exception.getDescription();
      record.message = "metrics request refused: " + std::string(text.cStr(), text.size());
      record.user = "metrics";
      record.more.push_back({"SOURCE", std::string(exception.getFile()) + ":" + std::to_string(exception.getLine())});
      trace_->record(std::move(record));
    }
    KJ_IF_MAYBE(r, response) {
      // Only a FAILED exception is answered, and only while a response can still be sent. Other
      // types, such as a disconnect or the write deadline's timeout, get no reply from here.
      if (exception.getType() == kj::Exception::Type::FAILED) return r->sendError(400, "Bad Request", table_);
    }
    return kj::READY_NOW;
  }

 private:
  kj::HttpHeaderTable& table_;
  rpc::Trace* const trace_;
};

MetricsServer::MetricsServer(kj::AsyncIoContext& io, kj::AutoCloseFd listening, Render render, MetricsBounds bounds,
                             rpc::Trace* trace)
    : timer_(io.provider->getTimer()),
      bounds_(bounds),
      trace_(trace),
      receiver_(io.lowLevelProvider->wrapListenSocketFd(kj::mv(listening))),
      headers_(kj::heap<kj::HttpHeaderTable>()),
      tasks_(errors_) {
  // The service, the error handler and the HTTP server keep references to the header table and to
  // each other, so they are built in this order, and the accept loop starts only once all of them
  // exist.
  service_ = kj::heap<Service>(*headers_, kj::mv(render));
  quiet_ = kj::heap<QuietErrors>(*headers_, trace_);
  kj::HttpServerSettings settings;
  settings.errorHandler = *quiet_;
  http_ = kj::heap<kj::HttpServer>(timer_, *headers_, *service_, settings);
  tasks_.add(acceptLoop());
}

// Defined here because Service and QuietErrors, which the members own, are complete types only in
// this file.
MetricsServer::~MetricsServer() noexcept(false) = default;

kj::Promise<void> MetricsServer::acceptLoop() {
  // Each accept schedules the next, so one task serves the listening socket for the server's whole
  // life. The callbacks use `this`, which holds because tasks_ is destroyed before the other
  // members.
  return receiver_->accept().then(
      [this](kj::Own<kj::AsyncIoStream> stream) {
        admit(kj::mv(stream));
        return acceptLoop();
      },
      [this](kj::Exception&&) {
        // Out of descriptors, most likely: try again shortly rather than
        // stop serving for good.
        return timer_.afterDelay(100 * kj::MILLISECONDS).then([this] { return acceptLoop(); });
      });
}

void MetricsServer::admit(kj::Own<kj::AsyncIoStream> stream) {
  // Taken before the stream is moved into its wrapper, and needed for the bounds, the trace record
  // and the slot.
  std::string key = UserKey(*stream);
  // The new connection is not counted yet, so with a bound of 8 the eighth is admitted and the
  // ninth refused.
  if (open_.all() >= bounds_.connections || open_.of(key) >= bounds_.connectionsPerUser) {
    if (trace_ != nullptr) {
      rpc::TraceRecord record(rpc::TraceEvent::ConnectionRefused);
      record.user = key;
      // When both bounds are reached, the record names the total one.
      record.limit = open_.all() >= bounds_.connections ? "metrics-max-connections" : "metrics-user-max-connections";
      record.message = "metrics connection of " + key + " refused";
      trace_->record(std::move(record));
    }
    return;  // dropping the stream closes it
  }
  auto slot = open_.take(std::move(key));
  auto bounded = kj::heap<WriteDeadline>(kj::mv(stream), timer_, bounds_.writeTimeout);
  // The slot belongs to the connection's promise, so it is given up when the connection ends,
  // fails or is cancelled, with no separate bookkeeping.
  tasks_.add(http_->listenHttp(kj::mv(bounded)).attach(kj::mv(slot)));
}

}  // namespace TMonRegistrySvr
