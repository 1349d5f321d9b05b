/*
 * Finds or makes the name service of a peer's account and answers lookups through it. The first
 * successful get() of a name connects to the service and keeps the view for later ones; a failed
 * lookup leaves nothing behind, so the next one asks again.
 */
#include "NameService.h"

#include <kj/debug.h>

namespace rpc {

capnp::Capability::Client NamesByUser::namesFor(const PrincipalRef& peer) {
  auto found = names_.find(peer->account());
  if (found != names_.end()) return found->second->thisCap();
  return kj::heap<UserNames>(*this, peer);
}

UserNames::UserNames(NamesByUser& index, PrincipalRef peer)
    : index_(kj::addRef(index)), peer_(kj::mv(peer)), account_(peer_->account()) {
  // A plain pointer, which keeps nothing alive; the destructor must take it out.
  index_->names_[account_] = this;
}

UserNames::~UserNames() {
  auto found = index_->names_.find(account_);
  // A newer object may have taken over this account's entry, which must then stay.
  if (found != index_->names_.end() && found->second == this) index_->names_.erase(found);
}

kj::Promise<void> UserNames::get(GetContext context) {
  const auto name = context.getParams().getName();
  std::string key(name.cStr(), name.size());
  auto view = views_.find(key);
  if (view == views_.end()) {
    auto found = index_->services_.find(key);
    if (found == index_->services_.end()) {
      // The text exactly, for clients in any language to read.
      return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                           kj::str("no object published under ", name));
    }
    view = views_.emplace(kj::mv(key), found->second->connect(peer_)).first;
  }
  context.getResults(capnp::MessageSize{8, 1}).setObj(view->second);
  return kj::READY_NOW;
}

}  // namespace rpc
