#include "monregd/Address.h"

#include <cstdlib>

namespace monreg {

namespace {

std::string Variable(const char* name) {
  const char* set = std::getenv(name);
  return set != nullptr ? set : "";
}

}  // namespace

std::vector<std::string> SplitAddresses(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
    items.push_back(list.substr(start, comma - start));
  }
  items.push_back(list.substr(start));
  return items;
}

std::vector<std::string> DefaultAddresses() {
  const std::string set = Variable("MONREGD_ADDRESS");
  return set.empty() ? std::vector<std::string>{kDefaultAddress} : SplitAddresses(set);
}

std::string DefaultAddress() { return DefaultAddresses().front(); }

TlsFiles DefaultTlsFiles() {
  return {Variable("MONREGD_TLS_CERT"), Variable("MONREGD_TLS_KEY"), Variable("MONREGD_TLS_CA")};
}

}  // namespace monreg
