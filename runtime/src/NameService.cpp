#include "NameService.h"

#include <kj/debug.h>

namespace rpc {

kj::Promise<void> ConnectionNames::get(GetContext context) {
  const auto name = context.getParams().getName();
  std::string key(name.cStr(), name.size());
  auto view = views_.find(key);
  if (view == views_.end()) {
    auto found = services_.find(key);
    if (found == services_.end()) {
      return KJ_EXCEPTION(FAILED, kj::str("no object published under ", name));
    }
    view = views_.emplace(kj::mv(key), found->second->connect(peer_)).first;
  }
  context.getResults(capnp::MessageSize{8, 1}).setObj(view->second);
  return kj::READY_NOW;
}

}  // namespace rpc
