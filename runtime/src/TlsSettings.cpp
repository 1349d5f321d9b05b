#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <kj/debug.h>
#include <kj/io.h>

#include "runtime/rpc/Tls.h"

namespace rpc {

// The parsed files, shared by every copy of the settings.
struct TlsSettings::Material {
  kj::TlsKeypair keypair;
  std::vector<kj::TlsCertificate> authorities;
};

namespace {

// No PEM file of ours is anywhere near this; a larger one is a mistake.
constexpr off_t kMaxFileBytes = 1 << 20;

[[noreturn]] void Fail(std::string_view role, const std::string& path, std::string_view why) {
  std::string message = "TLS ";
  message.append(role);
  message += " ";
  message += path.empty() ? "(no file given)" : path;
  message += ": ";
  message.append(why);
  throw TlsFileError(message);
}

// The file's contents. A private key must not be open to anyone but its
// owner: group or other permission bits on it are an error, checked on the
// opened file itself.
std::string ReadFile(std::string_view role, const std::string& path, bool secret) {
  if (path.empty()) Fail(role, path, "not set");
  // Non-blocking, so that a FIFO at the path is refused below rather than
  // waited on; a regular file reads the same either way.
  kj::AutoCloseFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) Fail(role, path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) < 0) Fail(role, path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Fail(role, path, "not a regular file");
  if (secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail(role, path,
         std::string("open to other users (mode ") + mode +
             "): a private key must be readable by its owner only (chmod 600)");
  }
  if (st.st_size > kMaxFileBytes) Fail(role, path, "larger than 1 MiB: not a PEM file");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(role, path, std::strerror(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate in a PEM text, in order; none when it holds none or one
// is malformed.
std::vector<Certificate> ReadCertificates(const std::string& text) {
  std::vector<Certificate> found;
  Bio bio = MemoryBio(text);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) found.emplace_back(x);
  const unsigned long error = ERR_peek_last_error();
  const bool atEnd = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!atEnd && error != 0) found.clear();
  return found;
}

std::vector<kj::byte> Der(X509* x) {
  const int size = i2d_X509(x, nullptr);
  std::vector<kj::byte> der(size > 0 ? static_cast<size_t>(size) : 0);
  kj::byte* out = der.data();
  if (size <= 0 || i2d_X509(x, &out) != size) der.clear();
  return der;
}

}  // namespace

TlsSettings TlsSettings::Load(const TlsFiles& files) {
  const std::string certificateText = ReadFile("certificate", files.certificate, false);
  const std::string keyText = ReadFile("key", files.key, true);
  const std::string authorityText = ReadFile("authority", files.authority, false);

  const std::vector<Certificate> chain = ReadCertificates(certificateText);
  if (chain.empty()) Fail("certificate", files.certificate, "holds no valid PEM certificate");
  if (chain.size() > 10) Fail("certificate", files.certificate, "a chain of more than 10 certificates");

  Key key;
  {
    Bio bio = MemoryBio(keyText);
    // No passphrase: an encrypted key fails here rather than asking for one.
    pem_password_cb* noPassphrase = [](char*, int, int, void*) { return 0; };
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
  }
  if (!key) Fail("key", files.key, "holds no valid unencrypted PEM private key");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    Fail("key", files.key, "is not the private key of the certificate " + files.certificate);
  }

  const std::vector<Certificate> authorities = ReadCertificates(authorityText);
  if (authorities.empty()) Fail("authority", files.authority, "holds no valid PEM certificate");

  // kj takes the same PEM texts (a chain for the certificate) and each
  // authority on its own, since it trusts only the first of a chain.
  auto material = std::make_shared<Material>(Material{
      kj::TlsKeypair{kj::TlsPrivateKey(kj::StringPtr(keyText.c_str(), keyText.size())),
                     kj::TlsCertificate(kj::StringPtr(certificateText.c_str(), certificateText.size()))},
      {}});
  for (const Certificate& authority : authorities) {
    const std::vector<kj::byte> der = Der(authority.get());
    if (der.empty()) Fail("authority", files.authority, "a certificate cannot be encoded");
    material->authorities.emplace_back(kj::arrayPtr(der.data(), der.size()));
  }
  return TlsSettings(std::move(material));
}

namespace {

kj::TlsContext::Options BaseOptions(const kj::TlsKeypair& keypair,
                                    const std::vector<kj::TlsCertificate>& authorities) {
  kj::TlsContext::Options options;
  options.useSystemTrustStore = false;
  options.trustedCertificates = kj::arrayPtr(authorities.data(), authorities.size());
  options.defaultKeypair = keypair;
  options.minVersion = kj::TlsVersion::TLS_1_2;
  return options;
}

}  // namespace

kj::Own<kj::TlsContext> TlsSettings::serverContext() const {
  kj::TlsContext::Options options = BaseOptions(material_->keypair, material_->authorities);
  options.verifyClients = true;
  return kj::heap<kj::TlsContext>(kj::mv(options));
}

kj::Own<kj::TlsContext> TlsSettings::clientContext() const {
  return kj::heap<kj::TlsContext>(BaseOptions(material_->keypair, material_->authorities));
}

Principal CertificatePrincipal(kj::PeerIdentity& identity, std::string address) {
  auto* tls = dynamic_cast<kj::TlsPeerIdentity*>(&identity);
  KJ_REQUIRE(tls != nullptr && tls->hasCertificate(), "the peer presented no certificate");
  kj::String name = tls->getCommonName();
  KJ_REQUIRE(name.size() > 0, "the peer's certificate names no subject");
  for (char c : name) {
    KJ_REQUIRE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
               "the peer's certificate subject holds a control character");
  }
  Principal principal;
  principal.kind = Principal::Kind::Certificate;
  principal.name = std::string(name.cStr(), name.size());
  principal.address = std::move(address);
  return principal;
}

}  // namespace rpc
