/*
 * Builds RPC messages by hand and returns each as framed bytes, ready to be written to a stream.
 * Opening has to go out first, because the later calls name its second question as their target;
 * no reply need be read in between. Nothing here tracks question or export numbers: keeping them
 * distinct is up to the caller.
 */
#include "Wire.h"

#include <capnp/capability.h>
#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <monregd/NameService.capnp.h>
#include <monregd/TeleoMon.capnp.h>

namespace wire {
namespace {

std::string Bytes(capnp::MessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  // A view into `words`, which must outlive the copy into the string.
  const auto bytes = words.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// A call's message, its parameters a struct of `pointers` pointers, the
// first of them set by `fill`.
template <class Fill>
std::string Call(std::uint32_t question, std::uint32_t target, bool onRegistry, std::uint16_t method,
                 std::uint16_t pointers, Fill&& fill) {
  // 64 words size only the first segment; a long id spills into further ones, which the flat array
  // also carries.
  capnp::MallocMessageBuilder message(64);
  auto call = message.initRoot<capnp::rpc::Message>().initCall();
  call.setQuestionId(question);
  auto promised = call.initTarget().initPromisedAnswer();
  promised.setQuestionId(target);
  // The bootstrap answer is itself the capability to call, but the look-up answers with a struct,
  // so its first pointer has to be picked out.
  if (onRegistry) promised.initTransform(1)[0].setGetPointerField(0);
  call.setInterfaceId(onRegistry ? capnp::typeId<TeleoMon::Registry>() : capnp::typeId<rpc::NameService>());
  call.setMethodId(method);
  auto params = call.initParams();
  auto content = params.getContent().initAsAnyStruct(0, pointers);
  fill(params, content);
  return Bytes(message);
}

}  // namespace

std::string Opening() {
  capnp::MallocMessageBuilder message(16);
  message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(kBootstrapQuestion);
  std::string bytes = Bytes(message);
  // Each message carries its own segment table, so a reader can split the joined bytes.
  bytes += Call(kRegistryQuestion, kBootstrapQuestion, false, 0, 1, [](auto, auto content) {
    content.getPointerSection()[0].template setAs<capnp::Text>("TeleoMon.Registry");
  });
  return bytes;
}

std::string List(std::uint32_t question) {
  return Call(question, kRegistryQuestion, true, 1, 0, [](auto, auto) {});
}

std::string Get(std::uint32_t question, std::string_view id) {
  return Call(question, kRegistryQuestion, true, 2, 1, [id](auto, auto content) {
    content.getPointerSection()[0].template setAs<capnp::Text>(capnp::Text::Reader(id.data(), id.size()));
  });
}

std::string RegisterPromise(std::uint32_t question, std::string_view id, std::uint32_t exportId) {
  return Call(question, kRegistryQuestion, true, 0, 2, [id, exportId](auto params, auto content) {
    // The object pointer is index 0 of the message's capability table.
    capnp::BuilderCapabilityTable table;
    // Only the index stays in the message; the broken capability goes away with the local table.
    table.imbue(content.getPointerSection()[0]).template setAs<capnp::Capability>(
        capnp::Capability::Client(capnp::newBrokenCap("placeholder")));
    content.getPointerSection()[1].template setAs<capnp::Text>(capnp::Text::Reader(id.data(), id.size()));
    // Describes index 0 to the receiver, so it must be the list's first entry.
    params.initCapTable(1)[0].setSenderPromise(exportId);
  });
}

std::string RegisterNone(std::uint32_t question, std::string_view id) {
  return Call(question, kRegistryQuestion, true, 0, 2, [id](auto, auto content) {
    // Pointer 0, the object, stays null.
    content.getPointerSection()[1].template setAs<capnp::Text>(capnp::Text::Reader(id.data(), id.size()));
  });
}

std::string Finish(std::uint32_t question) {
  capnp::MallocMessageBuilder message(16);
  message.initRoot<capnp::rpc::Message>().initFinish().setQuestionId(question);
  return Bytes(message);
}

}  // namespace wire
