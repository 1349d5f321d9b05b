#include "Metrics.h"

#include <kj/compat/http.h>

#include <cstdio>

namespace TMonRegistrySvr {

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
  return "unknown";
}

void Latencies::record(Operation operation, std::chrono::nanoseconds took) {
  Histogram& histogram = histograms_[static_cast<std::size_t>(operation)];
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
  ++histogram.counts[bucket];
  ++histogram.count;
  histogram.sumSeconds += seconds;
}

namespace {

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
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

std::string RenderMetrics(const StatusFigures& status, const Latencies& latencies) {
  std::string out;
  out += "# HELP monregd_build_info The daemon's version.\n# TYPE monregd_build_info gauge\n";
  out += "monregd_build_info{version=\"" + status.version + "\"} 1\n";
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
  for (std::size_t i = 0; i < kOperations; ++i) {
    const auto operation = static_cast<Operation>(i);
    const std::string label = "operation=\"" + std::string(OperationName(operation)) + "\"";
    const Latencies::Histogram& histogram = latencies.of(operation);
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < Latencies::kBounds.size(); ++b) {
      cumulative += histogram.counts[b];
      out += "monregd_operation_seconds_bucket{" + label + ",le=\"" + Number(Latencies::kBounds[b]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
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
    if (url != "/metrics" && !url.startsWith("/metrics?")) {
      return response.sendError(404, "Not Found", table_);
    }
    if (method != kj::HttpMethod::GET && method != kj::HttpMethod::HEAD) {
      kj::HttpHeaders headers(table_);
      headers.add("Allow", "GET, HEAD");
      return response.sendError(405, "Method Not Allowed", headers);
    }
    auto body = kj::heap<std::string>(render_());
    kj::HttpHeaders headers(table_);
    headers.set(kj::HttpHeaderId::CONTENT_TYPE, "text/plain; version=0.0.4; charset=utf-8");
    auto stream = response.send(200, "OK", headers, body->size());
    if (method == kj::HttpMethod::HEAD) return kj::READY_NOW;
    auto written = stream->write(body->data(), body->size());
    return written.attach(kj::mv(stream), kj::mv(body));
  }

 private:
  kj::HttpHeaderTable& table_;
  Render render_;
};

MetricsServer::MetricsServer(kj::AsyncIoContext& io, kj::AutoCloseFd listening, Render render)
    : receiver_(io.lowLevelProvider->wrapListenSocketFd(kj::mv(listening))),
      headers_(kj::heap<kj::HttpHeaderTable>()),
      tasks_(errors_) {
  service_ = kj::heap<Service>(*headers_, kj::mv(render));
  http_ = kj::heap<kj::HttpServer>(io.provider->getTimer(), *headers_, *service_);
  tasks_.add(http_->listenHttp(*receiver_));
}

MetricsServer::~MetricsServer() noexcept(false) = default;

}  // namespace TMonRegistrySvr
