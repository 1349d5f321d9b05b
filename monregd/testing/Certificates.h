// Certificates for the TLS tests and benchmark, made with the openssl tool:
// two authorities of their own, and certificates they sign, each with its key
// (mode 0600), in a private directory removed with the object.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "monregd/Address.h"

namespace monregd_testing {

// The full path of program `name` on PATH (and the sbin directories); empty
// when there is none.
std::string Which(const std::string& name);

// Runs `argv` to its end (20 s at most); throws, with its standard error,
// unless it exits with status 0.
void MustRun(std::vector<std::string> argv);

class Certificates {
 public:
  enum class Authority { Main, Other };
  // Throws when openssl is missing or fails.
  Certificates();
  ~Certificates();
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  const std::string& dir() const { return dir_; }
  std::string authority(Authority which = Authority::Main) const;

  // A certificate for subject common name `cn` (UTF-8) with subjectAltName `san`
  // ("DNS:localhost,IP:127.0.0.1"), signed by `by`, valid for `days` (a
  // negative number: expired). The files of this side as a client or server
  // that trusts `trust`.
  monreg::TlsFiles issue(const std::string& cn, const std::string& san, Authority by = Authority::Main,
                         int days = 2, Authority trust = Authority::Main);
  // The same, by the main authority, valid from an hour ago until `end`.
  monreg::TlsFiles issueUntil(const std::string& cn, const std::string& san,
                              std::chrono::system_clock::time_point end);

 private:
  std::string dir_;
  int issued_ = 0;  // each certificate's files are named apart, even for one subject
};

// The environment for a process at `address` with `files`.
std::map<std::string, std::string> TlsEnv(const std::string& address, const monreg::TlsFiles& files);

}  // namespace monregd_testing
