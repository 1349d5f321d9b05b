// A client of etcd's JSON gateway (its v3 API as JSON over HTTP/1.1, keys and
// values in base64), on one kj event loop: the few calls that the catalogue
// needs, tried on one member of the cluster at a time, moving to the next
// after a failure.
//
// The gateway rather than gRPC: it needs no library beyond kj-http and
// kj-tls, which the project already links, and a watch is one streamed
// response of JSON lines.
#pragma once

#include <capnp/compat/json.capnp.h>
#include <capnp/message.h>
#include <kj/async-io.h>
#include <kj/compat/http.h>
#include <kj/compat/tls.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/rpc/Tls.h"

namespace monreg::etcd {

// Every call's promise fails with a kj::Exception (FAILED) whose
// description names the member and the reason: none answered in time, or the
// one asked refused ("etcd at URL: HTTP 404: requested lease not found").

// True when a failure says that a lease is gone (expired or revoked).
bool LeaseGone(kj::StringPtr description);

// A JSON document, parsed.
class Json {
 public:
  explicit Json(kj::ArrayPtr<const char> text);  // throws when it is not JSON
  capnp::json::Value::Reader root() const { return root_; }

 private:
  capnp::MallocMessageBuilder message_;
  capnp::json::Value::Reader root_;
};

// The field `name` of `object`, when it is an object that has one.
std::optional<capnp::json::Value::Reader> Field(capnp::json::Value::Reader object, kj::StringPtr name);
// A field as a string (etcd writes 64-bit numbers as strings), or "".
std::string Text(capnp::json::Value::Reader object, kj::StringPtr name);
// A field as a 64-bit number, written as a string or a number; 0 when absent.
std::int64_t Number(capnp::json::Value::Reader object, kj::StringPtr name);
bool Flag(capnp::json::Value::Reader object, kj::StringPtr name);

std::string Base64(std::string_view bytes);
std::string FromBase64(std::string_view text);  // throws on bad base64
// The key just past every key that starts with `prefix`: a range's end.
std::string PrefixEnd(std::string prefix);

struct KeyValue {
  std::string key, value;
  std::int64_t modRevision = 0;
  std::int64_t lease = 0;
};

// One operation of a transaction.
struct Op {
  enum class Kind { Put, Delete };
  Kind kind = Kind::Put;
  std::string key, value;
  std::int64_t lease = 0;  // Put: the lease to attach, 0 for none
};

// One event of a watch.
struct Event {
  enum class Kind { Put, Delete };
  Kind kind = Kind::Put;
  KeyValue kv;
};

class Client final {
 public:
  // `urls`: the members' client URLs ("http://HOST:PORT", "https://..."),
  // `tls`: this side's certificate and the members' authority, for https
  // ones (none: http only).
  Client(kj::AsyncIoContext& io, std::vector<std::string> urls, std::optional<rpc::TlsSettings> tls,
         kj::Duration callTimeout = 3 * kj::SECONDS);
  ~Client() noexcept(false);

  const std::string& member() const { return urls_[current_]; }

  // After a failure, the next call goes to the next member.
  kj::Promise<std::int64_t> grant(std::int64_t ttlSeconds);  // the new lease's id
  // The lease's remaining time to live, 0 when it has expired.
  kj::Promise<std::int64_t> keepAlive(std::int64_t lease);
  kj::Promise<void> revoke(std::int64_t lease);
  // Applies `ops` at once, in one revision; returns that revision.
  kj::Promise<std::int64_t> txn(const std::vector<Op>& ops);
  struct Range {
    std::vector<KeyValue> kvs;
    bool more = false;
    std::int64_t revision = 0;  // the store's revision the range was read at
  };
  // The keys from `key` up to `end` (exclusive), at most `limit` (0: all),
  // at `revision` (0: the latest).
  kj::Promise<Range> range(const std::string& key, const std::string& end, std::int64_t limit = 0,
                           std::int64_t revision = 0);

  // Watches the keys from `key` up to `end` from `startRevision` on: each
  // response's events go to `events` with the revision they bring the watch
  // to. Resolves when the stream ends; fails when it breaks, and when the
  // start is compacted, having set `*compactRevision` then.
  using EventsCallback = std::function<void(const std::vector<Event>& events, std::int64_t revision)>;
  kj::Promise<void> watch(const std::string& key, const std::string& end, std::int64_t startRevision,
                          EventsCallback events, std::int64_t* compactRevision = nullptr);

 private:
  kj::Promise<kj::Own<Json>> call(kj::StringPtr path, std::string body);
  void moveOn();

  kj::AsyncIoContext& io_;
  std::vector<std::string> urls_;
  size_t current_ = 0;
  kj::Duration callTimeout_;
  std::optional<rpc::TlsSettings> settings_;  // outlives the context, which uses its key
  kj::Own<kj::TlsContext> tls_;
  kj::Own<kj::Network> tlsNetwork_;
  kj::HttpHeaderTable headers_;
  kj::Own<kj::HttpClient> http_;
};

}  // namespace monreg::etcd
