/*
 * Drives the openssl command line tool to make two self-signed authorities and the certificates
 * they sign, as files in one temporary directory. The constructor has to finish first, since both
 * issuing paths sign with the key files it leaves there. Each issuing call makes a new key and a
 * signing request, then has an authority sign it, and returns the file paths that TlsEnv turns
 * into environment variables. Each openssl command goes through MustRun, so a failing one surfaces
 * as an exception.
 */
#include "Certificates.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Processes.h"

namespace monregd_testing {

std::string Which(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // These directories come last, so a program found on PATH itself wins. With PATH unset the
  // string starts with a colon, and the empty piece this gives is skipped below.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

void MustRun(std::vector<std::string> argv) {
  // Copied before argv is moved into the child, because the error message still needs it.
  const std::string what = argv.front();
  Child child(std::move(argv));
  // A wait that succeeds also reaps the child, which lets errors() below read its output to the
  // end. On a timeout the status is empty, and the Child's destructor kills the process as the
  // exception leaves.
  const auto status = child.wait(20s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw std::runtime_error(what + " failed: " + child.errors());
  }
}

namespace {

const char* Name(Certificates::Authority which) { return which == Certificates::Authority::Main ? "ca" : "other-ca"; }

// P-256 keys: quick to make, and quick handshakes.
std::vector<std::string> NewKey() {
  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

}  // namespace

Certificates::Certificates() {
  std::string pattern = (std::filesystem::temp_directory_path() / "monregd-certs-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path only
  // after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  const std::string openssl = Which("openssl");
  if (openssl.empty()) throw std::runtime_error("no openssl on PATH");
  for (auto which : {Authority::Main, Authority::Other}) {
    const std::string base = dir() + "/" + Name(which);
    std::vector<std::string> argv = {openssl, "req", "-x509"};
    for (auto& a : NewKey()) argv.push_back(a);
    argv.insert(argv.end(), {"-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj",
                             std::string("/CN=monregd test ") + Name(which)});
    MustRun(argv);
  }
}

Certificates::~Certificates() {
  std::error_code ignored;
  // The overload taking an error code reports failure there instead of throwing, which a
  // destructor must not do.
  std::filesystem::remove_all(dir_, ignored);
}

std::string Certificates::authority(Authority which) const { return dir() + "/" + Name(which) + ".pem"; }

monreg::TlsFiles Certificates::issue(const std::string& cn, const std::string& san, Authority by, int days, Authority trust) {
  const std::string openssl = Which("openssl");
  // The counter keeps repeated subjects apart: a first issue("alice", ...) by Main uses alice-ca-0
  // as its stem, and a second one alice-ca-1.
  const std::string base = dir() + "/" + cn + "-" + Name(by) + "-" + std::to_string(issued_++);
  const std::string ca = dir() + "/" + Name(by);
  std::vector<std::string> request = {openssl, "req"};
  for (auto& a : NewKey()) request.push_back(a);
  request.insert(request.end(), {"-keyout", base + ".key", "-out", base + ".csr", "-utf8", "-subj", "/CN=" + cn});
  MustRun(request);
  {
    // The name list and the path travel as environment variables, so the shell expands them as
    // plain data and does not parse quotes or spaces in them as script.
    Child ext({"/bin/sh", "-c", "printf 'subjectAltName=%s\\n' \"$SAN\" > \"$OUT\""}, {{"SAN", san}, {"OUT", base + ".ext"}});
    ext.wait();
  }
  // The extension file is what puts the subjectAltName into the certificate; the request carries
  // none. -CAcreateserial creates the authority's serial number file when it does not exist yet.
  MustRun({openssl, "x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
           "-CAcreateserial", "-out", base + ".pem", "-days", std::to_string(days), "-extfile", base + ".ext"});
  ::chmod((base + ".key").c_str(), 0600);
  // The last path is the authority this side trusts, which need not be the signer: by Other with
  // trust Main pairs a certificate from other-ca with ca.pem.
  return {base + ".pem", base + ".key", authority(trust)};
}

namespace {

// openssl's UTCTime: YYMMDDHHMMSSZ.
std::string UtcTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Six two-digit fields and the Z make 13 characters, 14 with the terminating null, so 16 are
  // enough.
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// `openssl x509` counts validity in days only; `openssl ca` takes dates, and
// needs a database of its own.
monreg::TlsFiles Certificates::issueUntil(const std::string& cn, const std::string& san,
                                 std::chrono::system_clock::time_point end) {
  const std::string openssl = Which("openssl");
  const std::string base = dir() + "/" + cn + "-until-" + std::to_string(issued_++);
  const std::string db = dir() + "/ca-db";
  std::filesystem::create_directories(db);
  // The database is written anew on each call, so openssl ca finds no record of earlier
  // certificates.
  WriteFile(db + "/index.txt", "");
  WriteFile(db + "/serial", "1000\n");
  WriteFile(db + "/ca.cnf",
            "[ca]\ndefault_ca = test\n[test]\ndatabase = " + db + "/index.txt\nnew_certs_dir = " + db +
                "\nserial = " + db + "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                "[any]\ncommonName = supplied\n");
  WriteFile(base + ".ext", "subjectAltName=" + san + "\n");
  std::vector<std::string> request = {openssl, "req"};
  for (auto& a : NewKey()) request.push_back(a);
  request.insert(request.end(), {"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn});
  MustRun(request);
  const std::string ca = dir() + "/" + Name(Authority::Main);
  // -batch signs without asking for confirmation. The start lies an hour back so that an end in
  // the recent past still follows it: an end one minute ago gives a certificate that was valid for
  // 59 minutes and has expired.
  MustRun({openssl, "ca", "-batch", "-notext", "-config", db + "/ca.cnf", "-cert", ca + ".pem", "-keyfile",
           ca + ".key", "-in", base + ".csr", "-out", base + ".pem", "-extfile", base + ".ext", "-startdate",
           UtcTime(std::chrono::system_clock::now() - std::chrono::hours(1)), "-enddate", UtcTime(end)});
  ::chmod((base + ".key").c_str(), 0600);
  return {base + ".pem", base + ".key", authority()};
}

std::map<std::string, std::string> TlsEnv(const std::string& address, const monreg::TlsFiles& files) {
  return {{"MONREGD_ADDRESS", address},
          {"MONREGD_TLS_CERT", files.certificate},
          {"MONREGD_TLS_KEY", files.key},
          {"MONREGD_TLS_CA", files.authority}};
}

}  // namespace monregd_testing
