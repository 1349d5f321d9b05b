#include "monregd/Address.h"

#include <cstdlib>

namespace monreg {

namespace {

std::string Variable(const char* name) {
  const char* set = std::getenv(name);
  return set != nullptr ? set : "";
}

}  // namespace

std::string DefaultAddress() {
  const std::string set = Variable("MONREGD_ADDRESS");
  return set.empty() ? kDefaultAddress : set;
}

TlsFiles DefaultTlsFiles() {
  return {Variable("MONREGD_TLS_CERT"), Variable("MONREGD_TLS_KEY"), Variable("MONREGD_TLS_CA")};
}

}  // namespace monreg
