// The daemon side of monreg-catalogue: a client of the local daemon that
// watches its whole table and tells the mirror of every change, in order,
// with each entry's holder and age; it reconnects with capped backoff when
// the daemon goes away, telling the mirror at once.
#pragma once

#include <kj/async-io.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mirror.h"
#include "monregd/Client.h"

namespace monreg::catalogue {

class LocalWatch final {
 public:
  LocalWatch(kj::AsyncIoContext& io, std::string address, TlsFiles tls, Mirror& mirror);
  // Watches, and watches again after each loss, until `stop` resolves. Runs
  // the loop itself (connecting to the daemon waits on it).
  void run(kj::ForkedPromise<void>& stop);

 private:
  kj::Promise<void> session();
  void changed(const std::vector<Client::Change>& changes, bool initial);
  kj::Promise<void> process(std::vector<Client::Change> changes, bool initial);
  void end();

  kj::AsyncIoContext& io_;
  std::string address_;
  const TlsFiles tls_;
  Mirror& mirror_;
  std::unique_ptr<Client> client_;
  std::optional<Client::Watch> watch_;
  std::string version_;
  kj::Promise<void> tail_ = kj::READY_NOW;  // the batches, handled one after another
  std::chrono::milliseconds backoff_{100};
  bool reported_ = false;
  bool goneTold_ = false;  // the mirror knows that this client's daemon is gone
};

}  // namespace monreg::catalogue
