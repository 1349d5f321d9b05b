/*
 * Talks to etcd's JSON gateway: requests are built as JSON text by hand and sent by POST, and
 * answers are read through helpers that turn a missing field into an empty string, 0 or false. The
 * short calls share one path that sends, waits, checks the status, parses and, on failure, moves
 * to the next member. A watch sends the same way, then reads its answer line by line and hands the
 * events to a callback. The member in use is shared by all calls, so one failure redirects those
 * made later. The client must outlive the promises it returns.
 */
#include "Etcd.h"

#include <capnp/compat/json.h>
#include <kj/encoding.h>

#include <charconv>
#include <cstring>

namespace monreg::etcd {
namespace {

[[noreturn]] void Fail(const std::string& text) {
  kj::throwFatalException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::heapString(text.data(), text.size())));
}

// A JSON string of ASCII text (base64, numbers): nothing to escape.
std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string ReadText(capnp::json::Value::Reader value) {
  switch (value.which()) {
    case capnp::json::Value::STRING:
      return std::string(value.getString().cStr(), value.getString().size());
    // Parsed JSON numbers are doubles, exact for whole numbers up to 2^53; the cast drops any
    // fraction, so 3.9 reads as "3".
    case capnp::json::Value::NUMBER:
      return std::to_string(static_cast<std::int64_t>(value.getNumber()));
    case capnp::json::Value::BOOLEAN:
      return value.getBoolean() ? "true" : "false";
    default:
      return "";
  }
}

KeyValue ReadKeyValue(capnp::json::Value::Reader kv) {
  KeyValue out;
  out.key = FromBase64(Text(kv, "key"));
  out.value = FromBase64(Text(kv, "value"));
  out.modRevision = Number(kv, "mod_revision");
  out.lease = Number(kv, "lease");
  return out;
}

std::string OpJson(const Op& op) {
  if (op.kind == Op::Kind::Delete) return "{\"request_delete_range\":{\"key\":" + Quoted(Base64(op.key)) + "}}";
  std::string put = "{\"request_put\":{\"key\":" + Quoted(Base64(op.key)) + ",\"value\":" + Quoted(Base64(op.value));
  // The lease is left out when 0, so the key is stored without one and does not expire.
  if (op.lease != 0) put += ",\"lease\":" + Quoted(std::to_string(op.lease));
  return put + "}}";
}

// etcd's error answer: {"error": "...", "code": N, "message": "..."}.
[[noreturn]] void ThrowAnswer(const std::string& member, unsigned status, kj::ArrayPtr<const char> body) {
  std::string why(body.begin(), body.size());
  // The body need not be JSON (a proxy may answer with HTML, say). Json then throws, the exception
  // is dropped here, and the raw body set above stays as the reason.
  KJ_IF_MAYBE(failed, kj::runCatchingExceptions([&] {
    Json json(body);
    const std::string message = Text(json.root(), "message");
    if (!message.empty()) why = message;
  })) {
    (void)failed;
  }
  Fail("etcd at " + member + ": HTTP " + std::to_string(status) + ": " + why);
}

}  // namespace

// Searches the whole description, so the member and status put in front of etcd's message do not
// matter.
bool LeaseGone(kj::StringPtr description) { return strstr(description.cStr(), "lease not found") != nullptr; }

Json::Json(kj::ArrayPtr<const char> text) {
  capnp::JsonCodec codec;
  auto root = message_.initRoot<capnp::json::Value>();
  try {
    codec.decodeRaw(text, root);
  } catch (const kj::Exception& e) {
    Fail(std::string("etcd sent what is not JSON: ") + e.getDescription().cStr());
  }
  // The reader points into message_, so it and whatever Field() returns from it are valid only
  // while this Json lives. The parsed text itself may go once the constructor returns.
  root_ = root.asReader();
}

std::optional<capnp::json::Value::Reader> Field(capnp::json::Value::Reader object, kj::StringPtr name) {
  if (object.which() != capnp::json::Value::OBJECT) return std::nullopt;
  for (auto field : object.getObject()) {
    if (field.getName() == name) return field.getValue();
  }
  return std::nullopt;
}

std::string Text(capnp::json::Value::Reader object, kj::StringPtr name) {
  const auto value = Field(object, name);
  return value ? ReadText(*value) : "";
}

std::int64_t Number(capnp::json::Value::Reader object, kj::StringPtr name) {
  const std::string text = Text(object, name);
  std::int64_t value = 0;
  // The result is unchecked on purpose of the 0 above: from_chars leaves the value alone when
  // there are no digits or the number overflows. Parsing stops at the first other character, so
  // "12x" gives 12.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

bool Flag(capnp::json::Value::Reader object, kj::StringPtr name) {
  const auto value = Field(object, name);
  return value && value->which() == capnp::json::Value::BOOLEAN && value->getBoolean();
}

std::string Base64(std::string_view bytes) {
  auto text = kj::encodeBase64(kj::arrayPtr(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()));
  return std::string(text.cStr(), text.size());
}

std::string FromBase64(std::string_view text) {
  auto bytes = kj::decodeBase64(kj::arrayPtr(text.data(), text.size()));
  if (bytes.hadErrors) Fail("etcd sent bad base64");
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty()) {
    // Compared as unsigned: as a signed char, 0xff would be -1, pass the test below and wrap to 0
    // instead of being dropped.
    unsigned char last = static_cast<unsigned char>(prefix.back());
    if (last < 0xff) {
      prefix.back() = static_cast<char>(last + 1);
      return prefix;
    }
    // A last byte of 0xff has no successor, so the byte before it is raised instead: "ab" ends at
    // "ac", but "a" followed by 0xff ends at "b".
    prefix.pop_back();
  }
  return std::string(1, '\0');  // every key
}

Client::Client(kj::AsyncIoContext& io, std::vector<std::string> urls, std::optional<rpc::TlsSettings> tls,
               kj::Duration callTimeout)
    : io_(io), urls_(std::move(urls)), callTimeout_(callTimeout), settings_(std::move(tls)) {
  // Stays null without TLS settings; the HTTP client then has no network for https URLs. It keeps
  // only references to the networks and the header table, which is why http_ is the last member
  // and so the first destroyed.
  kj::Maybe<kj::Network&> secure;
  if (settings_) {
    tls_ = settings_->clientContext();
    tlsNetwork_ = tls_->wrapNetwork(io_.provider->getNetwork());
    secure = *tlsNetwork_;
  }
  kj::HttpClientSettings settings;
  settings.idleTimeout = 30 * kj::SECONDS;
  http_ = kj::newHttpClient(io_.provider->getTimer(), headers_, io_.provider->getNetwork(), secure, settings);
}

Client::~Client() noexcept(false) = default;

// Wraps around: with three members, 2 is followed by 0; with one, the same member is tried again.
// The list must not be empty.
void Client::moveOn() { current_ = (current_ + 1) % urls_.size(); }

kj::Promise<kj::Own<Json>> Client::call(kj::StringPtr path, std::string body) {
  const std::string member = urls_[current_];
  const std::string url = member + path.cStr();
  kj::HttpHeaders headers(headers_);
  headers.set(kj::HttpHeaderId::CONTENT_TYPE, "application/json");
  auto bodyText = kj::heapString(body.data(), body.size());
  auto sent = http_->request(kj::HttpMethod::POST, url.c_str(), headers, bodyText.size());
  // The text and the body stream are attached because the write uses both until it is done.
  // Dropping the stream after that ends the request body.
  auto written = sent.body->write(bodyText.begin(), bodyText.size()).attach(kj::mv(sent.body), kj::mv(bodyText));
  auto answered =
      written.then([response = kj::mv(sent.response)]() mutable { return kj::mv(response); })
          .then([member](kj::HttpClient::Response&& response) {
            const unsigned status = response.statusCode;
            return response.body->readAllText().attach(kj::mv(response.body)).then([member, status](kj::String text) {
              if (status != 200) ThrowAnswer(member, status, text.asArray());
              return kj::heap<Json>(text.asArray());
            });
          });
  // The limit covers the whole exchange, from sending to reading and parsing the answer. When it
  // runs out, the pending promise is dropped, which cancels the request.
  return io_.provider->getTimer()
      .timeoutAfter(callTimeout_, kj::mv(answered))
      .catch_([this, member](kj::Exception&& e) -> kj::Own<Json> {
        // Moves on only if no other call has done so already. If two calls to member 0 fail, the
        // first moves to 1 and the second leaves it there; without the test, the second would skip
        // member 1 untried.
        if (member == urls_[current_]) moveOn();
        Fail("etcd at " + member + ": " + e.getDescription().cStr());
      });
}

kj::Promise<std::int64_t> Client::grant(std::int64_t ttlSeconds) {
  return call("/v3/lease/grant", "{\"TTL\":" + Quoted(std::to_string(ttlSeconds)) + "}").then([](kj::Own<Json> json) {
    const std::int64_t id = Number(json->root(), "ID");
    // This check runs after call() has succeeded, so failing here does not move to the next
    // member.
    if (id == 0) Fail("etcd granted no lease: " + Text(json->root(), "error"));
    return id;
  });
}

kj::Promise<std::int64_t> Client::keepAlive(std::int64_t lease) {
  // A streamed call: one request, one response line {"result": {...}}.
  return call("/v3/lease/keepalive", "{\"ID\":" + Quoted(std::to_string(lease)) + "}").then([](kj::Own<Json> json) {
    const auto result = Field(json->root(), "result");
    if (!result) Fail("etcd's keep-alive answered " + Text(json->root(), "error"));
    // The gateway omits fields that are 0, so an expired lease's answer has no TTL and reads as 0
    // rather than failing.
    return Number(*result, "TTL");
  });
}

kj::Promise<void> Client::revoke(std::int64_t lease) {
  return call("/v3/lease/revoke", "{\"ID\":" + Quoted(std::to_string(lease)) + "}").ignoreResult();
}

kj::Promise<std::int64_t> Client::txn(const std::vector<Op>& ops) {
  // No compare list is sent, and etcd takes the success branch when there is nothing to compare,
  // so the operations apply unconditionally.
  std::string body = "{\"success\":[";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) body += ",";
    body += OpJson(ops[i]);
  }
  body += "]}";
  return call("/v3/kv/txn", std::move(body)).then([](kj::Own<Json> json) {
    const auto header = Field(json->root(), "header");
    return header ? Number(*header, "revision") : 0;
  });
}

kj::Promise<Client::Range> Client::range(const std::string& key, const std::string& end, std::int64_t limit,
                                         std::int64_t revision) {
  std::string body = "{\"key\":" + Quoted(Base64(key)) + ",\"range_end\":" + Quoted(Base64(end));
  if (limit > 0) body += ",\"limit\":" + Quoted(std::to_string(limit));
  if (revision > 0) body += ",\"revision\":" + Quoted(std::to_string(revision));
  body += "}";
  return call("/v3/kv/range", std::move(body)).then([](kj::Own<Json> json) {
    Range range;
    // An empty range comes without "kvs", which leaves the list empty and is no error.
    if (const auto kvs = Field(json->root(), "kvs"); kvs && kvs->which() == capnp::json::Value::ARRAY) {
      for (auto kv : kvs->getArray()) range.kvs.push_back(ReadKeyValue(kv));
    }
    range.more = Flag(json->root(), "more");
    if (const auto header = Field(json->root(), "header")) range.revision = Number(*header, "revision");
    return range;
  });
}

kj::Promise<void> Client::watch(const std::string& key, const std::string& end, std::int64_t startRevision,
                                EventsCallback events, std::int64_t* compactRevision) {
  // Kept by value, since current_ may change while the watch runs. No callTimeout_ applies here:
  // the answer stays open as long as the watch does.
  const std::string member = urls_[current_];
  std::string body = "{\"create_request\":{\"key\":" + Quoted(Base64(key)) + ",\"range_end\":" + Quoted(Base64(end));
  if (startRevision > 0) body += ",\"start_revision\":" + Quoted(std::to_string(startRevision));
  // Asks etcd to report its revision now and then while nothing changes. Such answers have no
  // events, so the callback must accept an empty batch.
  body += ",\"progress_notify\":true}}";
  kj::HttpHeaders headers(headers_);
  headers.set(kj::HttpHeaderId::CONTENT_TYPE, "application/json");
  auto bodyText = kj::heapString(body.data(), body.size());
  const std::string url = member + "/v3/watch";
  auto sent = http_->request(kj::HttpMethod::POST, url.c_str(), headers, bodyText.size());
  auto written = sent.body->write(bodyText.begin(), bodyText.size()).attach(kj::mv(sent.body), kj::mv(bodyText));

  // Reads the streamed answer, a JSON object a line, until it ends.
  struct Reader {
    kj::Own<kj::AsyncInputStream> body;
    std::string pending;
    char buffer[65536];
    EventsCallback events;
    std::int64_t* compactRevision;
    std::string member;

    // Handles every whole line in `pending`.
    void lines() {
      // A read can end in the middle of a line: after one whole line and half of the next, the
      // first is handled and the half waits in `pending` for more bytes.
      for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (line.find_first_not_of(" \r\t") == std::string::npos) continue;
        Json json(kj::arrayPtr(line.data(), line.size()));
        const auto result = Field(json.root(), "result");
        if (!result) Fail("etcd at " + member + " ended the watch: " + line);
        if (Flag(*result, "canceled")) {
          const std::int64_t compacted = Number(*result, "compact_revision");
          // Set before failing, so the caller can read it once the promise is rejected; the
          // pointer must stay valid until then. A watch canceled for a reason other than
          // compaction stores 0.
          if (compactRevision != nullptr) *compactRevision = compacted;
          Fail("etcd at " + member + " canceled the watch: " + Text(*result, "cancel_reason"));
        }
        std::vector<Event> batch;
        if (const auto list = Field(*result, "events"); list && list->which() == capnp::json::Value::ARRAY) {
          for (auto event : list->getArray()) {
            Event e;
            // PUT is the default type, which the gateway omits, so anything but DELETE counts as a
            // put.
            e.kind = Text(event, "type") == "DELETE" ? Event::Kind::Delete : Event::Kind::Put;
            if (const auto kv = Field(event, "kv")) e.kv = ReadKeyValue(*kv);
            batch.push_back(std::move(e));
          }
        }
        const auto header = Field(*result, "header");
        // Runs before the next read starts, so batches arrive in order. An exception thrown by the
        // callback fails the watch.
        events(batch, header ? Number(*header, "revision") : 0);
      }
    }

    kj::Promise<void> loop() {
      // A minimum of 1 byte lets the read finish as soon as anything arrives; asking for a full
      // buffer would hold events back. 0 bytes means that the stream has ended.
      return body->tryRead(buffer, 1, sizeof buffer).then([this](size_t n) -> kj::Promise<void> {
        if (n == 0) return kj::READY_NOW;
        pending.append(buffer, n);
        lines();
        return loop();
      });
    }
  };
  return written.then([response = kj::mv(sent.response)]() mutable { return kj::mv(response); })
      .then([member, events = kj::mv(events), compactRevision](kj::HttpClient::Response&& response) mutable
            -> kj::Promise<void> {
        if (response.statusCode != 200) {
          return response.body->readAllText().attach(kj::mv(response.body)).then([member, status = response.statusCode](kj::String text) {
            ThrowAnswer(member, status, text.asArray());
          });
        }
        auto reader = kj::heap<Reader>();
        reader->body = kj::mv(response.body);
        reader->events = kj::mv(events);
        reader->compactRevision = compactRevision;
        reader->member = member;
        auto done = reader->loop();
        // The loop's callbacks use the Reader through `this`, so it is attached to the promise and
        // lives as long as the loop. Dropping the watch's promise stops the reading and frees it.
        return done.attach(kj::mv(reader));
      })
      .catch_([this, member](kj::Exception&& e) {
        // Only a failure moves on, and only from the member this watch used; a stream that ends
        // normally leaves the choice as it is.
        if (member == urls_[current_]) moveOn();
        Fail("etcd at " + member + ": " + e.getDescription().cStr());
      });
}

}  // namespace monreg::etcd
