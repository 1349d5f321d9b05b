// monreg-catalogue: mirrors this host's monregd table into etcd, so that
// every host of the fleet finds any live entry (monreg fleet). A client of
// the local daemon like any other; etcd is spoken to from a thread of its own.
#include <kj/async-unix.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "LocalWatch.h"
#include "Mirror.h"
#include "Settings.h"
#include "runtime/rpc/Tls.h"

int main() {
  using namespace monreg::catalogue;
  Settings settings;
  try {
    settings = ReadSettings([](const char* name) { return std::getenv(name); });
    bool https = false;
    for (const std::string& url : settings.urls) https = https || url.rfind("https://", 0) == 0;
    if (https) rpc::TlsSettings::Load({settings.tls.certificate, settings.tls.key, settings.tls.authority});
  } catch (const SettingsError& e) {
    std::cerr << "monreg-catalogue: " << e.what() << std::endl;
    return 2;
  } catch (const rpc::TlsFileError& e) {
    std::cerr << "monreg-catalogue: " << e.what() << std::endl;
    return 2;
  }

  // Taken on the event loop; blocked here before the mirror's thread starts,
  // so that it inherits the mask.
  kj::UnixEventPort::captureSignal(SIGTERM);
  kj::UnixEventPort::captureSignal(SIGINT);
  auto io = kj::setupAsyncIo();

  Mirror mirror(settings);
  std::thread etcd([&mirror] { mirror.run(); });
  {
    LocalWatch watch(io, settings.daemon, settings.daemonTls, mirror);
    auto stop =
        io.unixEventPort.onSignal(SIGTERM).exclusiveJoin(io.unixEventPort.onSignal(SIGINT)).ignoreResult().fork();
    watch.run(stop);
  }
  // A clean stop takes this host's entries out of the catalogue at once.
  mirror.post({LocalChange::Kind::Stop});
  etcd.join();
  return 0;
}
