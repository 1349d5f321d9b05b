/*
 * Works out where a client connects and with which TLS files: the environment is read first, and
 * an empty setting falls back to the built-in address or to credential files in a given directory.
 */
#include "monregd/Address.h"

#include <cstdlib>
#include <filesystem>

namespace monreg {

namespace {

std::string Variable(const char* name) {
  const char* set = std::getenv(name);
  return set != nullptr ? set : "";
}

// `path` when set; else the credential `name` in `directory` when it is there.
std::string OrCredential(std::string path, const std::string& directory, const char* name) {
  if (!path.empty() || directory.empty()) return path;
  std::string credential = directory + "/" + name;
  // The error_code overload does not throw: a directory that cannot be examined counts as one
  // without the credential, and the empty `path` is returned.
  std::error_code error;
  return std::filesystem::exists(credential, error) ? credential : path;
}

}  // namespace

std::vector<std::string> SplitAddresses(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  // Empty items are kept: "a,,b" gives "a", "", "b", and an empty list gives one empty string. The
  // result thus has at least one item, which DefaultAddress() needs for front().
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

TlsFiles OrCredentials(TlsFiles files, const std::string& directory, const TlsCredentials& names) {
  return {OrCredential(std::move(files.certificate), directory, names.certificate),
          OrCredential(std::move(files.key), directory, names.key),
          OrCredential(std::move(files.authority), directory, names.authority)};
}

}  // namespace monreg
