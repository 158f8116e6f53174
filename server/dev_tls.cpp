/*
 * Keeps a development TLS set in a directory: a self-made CA certificate, a server certificate it
 * signs for the given names, and the server key. ensure_dev_certificates reuses a complete set
 * after checking its signature and names, or else generates two P-256 keys, builds and signs both
 * certificates in memory, and writes the files atomically with the CA written last.
 * make_server_tls_context loads the server certificate and key into a Boost.Asio TLS server
 * context that refuses versions before 1.2. Every failure is a string, with OpenSSL's error queue
 * drained into it.
 */
#include "server/dev_tls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

namespace chat_server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CA_NAME = "chat_server development CA";
constexpr long CA_DAYS = 3650;
// Short enough for clients that reject long-lived server certificates.
constexpr long SERVER_DAYS = 730;
// Tolerates a clock that runs a little behind the one that made the certificate.
constexpr long BACKDATE_SECONDS = 3600;

// Turns an OpenSSL free function into a unique_ptr deleter, so each handle below is freed on every
// early return.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;
using GeneralName = std::unique_ptr<GENERAL_NAME, Freer<GENERAL_NAME_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using Ia5String = std::unique_ptr<ASN1_IA5STRING, Freer<ASN1_IA5STRING_free>>;
using OctetString = std::unique_ptr<ASN1_OCTET_STRING, Freer<ASN1_OCTET_STRING_free>>;

// `what`, then the thread's OpenSSL errors, which this empties so they cannot leak into a later report.
std::unexpected<std::string> openssl_failure(std::string_view what) {
  std::string text(what);
  const char* separator = ": ";
  // Two queued errors give "what: first; second"; an empty queue gives just `what`.
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    text += separator;
    text += reason.data();
    separator = "; ";
  }
  return std::unexpected(std::move(text));
}

// Builds messages such as "creating <path>: File exists" from a saved errno.
std::unexpected<std::string> os_failure(std::string_view what, const fs::path& path, int error) {
  return std::unexpected(
      fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(error)));
}

// a2i_IPADDRESS parses an IPv4 or IPv6 literal; for anything else it returns null and leaves an
// error queued, which is cleared here.
OctetString ip_literal(const std::string& name) {
  OctetString ip(a2i_IPADDRESS(name.c_str()));
  if (!ip) ERR_clear_error();  // not an IP literal is an answer, not a failure
  return ip;
}

// Accepts only letters, digits, hyphens and dots, up to 253 characters, without a leading or
// trailing dot; "localhost" passes, "*.example" does not.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Each name becomes an IP entry if it is an address literal, else a DNS entry; one name that is
// neither rejects the whole list.
std::expected<GeneralNames, std::string> subject_alt_names(const std::vector<std::string>& names) {
  GeneralNames list(sk_GENERAL_NAME_new_null());
  if (!list) return openssl_failure("allocating the subject alternative names");
  for (const std::string& name : names) {
    GeneralName entry(GENERAL_NAME_new());
    if (!entry) return openssl_failure("allocating a subject alternative name");
    if (OctetString ip = ip_literal(name)) {
      // set0 hands the address to the entry, so the local owner must let go of it.
      GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, ip.release());
    } else if (is_dns_name(name)) {
      Ia5String dns(ASN1_IA5STRING_new());
      if (!dns || ASN1_STRING_set(dns.get(), name.data(), static_cast<int>(name.size())) != 1)
        return openssl_failure("encoding a DNS name");
      GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns.release());
    } else {
      return std::unexpected(fmt::format("\"{}\" is neither a DNS name nor an IP address", name));
    }
    // On a failed push the entry is still owned locally and is freed on return; only after success
    // is ownership released.
    if (sk_GENERAL_NAME_push(list.get(), entry.get()) == 0) return openssl_failure("adding a name");
    entry.release();  // the list owns it now
  }
  return list;
}

// Checks an address name against IP entries and anything else as a host name, matching how
// subject_alt_names encoded it.
bool names_host(X509* cert, const std::string& name) {
  if (ip_literal(name)) return X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  return X509_check_host(cert, name.data(), name.size(), 0, nullptr) == 1;
}

// X509_add_ext stores a copy, so the local extension is freed whether or not adding succeeded.
bool add_extension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
  Extension extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// Everything but the extensions and the signature.
std::expected<Cert, std::string> new_certificate(EVP_PKEY* key, std::string_view common_name, long days,
                                                 X509* issuer) {
  // Sets a random 128-bit serial, version 3, a start backdated by BACKDATE_SECONDS, an end `days`
  // from now, the common name, and the public key. With no issuer the certificate names itself as
  // issuer, which makes it self-issued.
  Cert cert(X509_new());
  if (!cert) return openssl_failure("allocating a certificate");
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1)
    return openssl_failure("drawing a serial number");
  Bignum serial_number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The chain stops at the first failing call, and one message covers all of them.
  const bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 && serial_number &&
      BN_to_ASN1_INTEGER(serial_number.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -BACKDATE_SECONDS) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, nullptr) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1 &&
      X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) return openssl_failure("filling in a certificate");
  return cert;
}

// Issuer and subject in the extension context are the certificate itself, and it is signed with
// its own key.
std::expected<Cert, std::string> make_ca_certificate(EVP_PKEY* key) {
  auto cert = new_certificate(key, CA_NAME, CA_DAYS, nullptr);
  if (!cert) return cert;
  X509V3_CTX context;
  X509V3_set_ctx(&context, cert->get(), cert->get(), nullptr, nullptr, 0);
  const bool ok = add_extension(cert->get(), &context, NID_basic_constraints, "critical,CA:TRUE") &&
                  add_extension(cert->get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                  add_extension(cert->get(), &context, NID_subject_key_identifier, "hash");
  if (!ok) return openssl_failure("adding the CA certificate's extensions");
  if (X509_sign(cert->get(), key, EVP_sha256()) <= 0) return openssl_failure("signing the CA certificate");
  return cert;
}

// The names are checked first, so a bad name fails before any certificate is built. The first name
// becomes the common name; ensure_dev_certificates rejects an empty list. With the CA as issuer in
// the context, "keyid:always" copies the CA's subject key identifier into the authority key
// identifier.
std::expected<Cert, std::string> make_server_certificate(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key,
                                                         const std::vector<std::string>& names) {
  auto alt_names = subject_alt_names(names);
  if (!alt_names) return std::unexpected(std::move(alt_names.error()));
  auto cert = new_certificate(key, names.front(), SERVER_DAYS, ca);
  if (!cert) return cert;
  X509V3_CTX context;
  X509V3_set_ctx(&context, ca, cert->get(), nullptr, nullptr, 0);
  const bool ok =
      add_extension(cert->get(), &context, NID_basic_constraints, "critical,CA:FALSE") &&
      add_extension(cert->get(), &context, NID_key_usage, "critical,digitalSignature") &&
      add_extension(cert->get(), &context, NID_ext_key_usage, "serverAuth") &&
      add_extension(cert->get(), &context, NID_subject_key_identifier, "hash") &&
      add_extension(cert->get(), &context, NID_authority_key_identifier, "keyid:always") &&
      X509_add1_ext_i2d(cert->get(), NID_subject_alt_name, alt_names->get(), 0, X509V3_ADD_DEFAULT) == 1;
  if (!ok) return openssl_failure("adding the server certificate's extensions");
  if (X509_sign(cert->get(), ca_key, EVP_sha256()) <= 0)
    return openssl_failure("signing the server certificate");
  return cert;
}

// The memory BIO's data is copied into the string before the BIO is freed.
template <class Write>
std::expected<std::string, std::string> to_pem(std::string_view what, Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return openssl_failure(fmt::format("encoding {} as PEM", what));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A temporary file beside `path` renamed over it, so a crash leaves either the whole file or none. The
// file is created with `mode`: a key is never readable by others, not even for a moment.
std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view data,
                                                       mode_t mode) {
  // Sixteen random hex digits follow ".tmp-", and O_EXCL makes creation fail rather than reuse an
  // existing file.
  std::array<unsigned char, 8> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return openssl_failure("drawing a temporary file name");
  std::string suffix = ".tmp-";
  for (unsigned char byte : random)
    suffix += fmt::format("{:02x}", byte);
  const fs::path temporary = path.string() + suffix;

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return os_failure("creating", temporary, errno);
  int error = 0;
  // Short writes continue from where they stopped, and EINTR retries; any other error stops the
  // loop.
  for (std::size_t written = 0; written < data.size() && error == 0;) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n >= 0)
      written += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      error = errno;
  }
  // The contents reach the disk before the rename makes them visible under the real name.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  // On any error only the temporary file is removed; the target is untouched unless the rename
  // succeeded.
  if (error != 0) {
    ::unlink(temporary.c_str());
    return os_failure("writing", path, error);
  }
  return {};
}

std::expected<Cert, std::string> read_certificate(const fs::path& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return openssl_failure(fmt::format("reading {}", path.string()));
  return cert;
}

// Only the two certificates are checked here; whether the key matches is checked when the TLS
// context is built. Every requested name must be covered, but the certificate may name more.
std::expected<void, std::string> check_existing(const TlsFiles& files,
                                                const std::vector<std::string>& names) {
  auto ca = read_certificate(files.ca_cert);
  if (!ca) return std::unexpected(std::move(ca.error()));
  auto cert = read_certificate(files.cert);
  if (!cert) return std::unexpected(std::move(cert.error()));
  if (X509_verify(cert->get(), X509_get0_pubkey(ca->get())) != 1) {
    // Clears the failed verification's queued errors so they do not appear in a later report.
    ERR_clear_error();
    return std::unexpected(fmt::format("{} was not signed by {}; remove {} to start afresh",
                                       files.cert.string(), files.ca_cert.string(),
                                       files.cert.parent_path().string()));
  }
  for (const std::string& name : names) {
    if (!names_host(cert->get(), name))
      return std::unexpected(fmt::format("{} does not name \"{}\"; remove {} to start afresh",
                                         files.cert.string(), name, files.cert.parent_path().string()));
  }
  return {};
}

// Keys, certificates and PEM texts are all made in memory first, so a failure while generating
// leaves the files as they were.
std::expected<void, std::string> create_set(const TlsFiles& files, const std::vector<std::string>& names) {
  PKey ca_key(EVP_EC_gen("P-256"));
  if (!ca_key) return openssl_failure("generating the CA key");
  auto ca = make_ca_certificate(ca_key.get());
  if (!ca) return std::unexpected(std::move(ca.error()));
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return openssl_failure("generating the server key");
  auto cert = make_server_certificate(key.get(), ca->get(), ca_key.get(), names);
  if (!cert) return std::unexpected(std::move(cert.error()));

  auto key_pem = to_pem("the server key", [&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!key_pem) return std::unexpected(std::move(key_pem.error()));
  auto cert_pem =
      to_pem("the server certificate", [&](BIO* bio) { return PEM_write_bio_X509(bio, cert->get()); });
  if (!cert_pem) return std::unexpected(std::move(cert_pem.error()));
  auto ca_pem = to_pem("the CA certificate", [&](BIO* bio) { return PEM_write_bio_X509(bio, ca->get()); });
  if (!ca_pem) return std::unexpected(std::move(ca_pem.error()));

  // Leftovers of an incomplete set go first, and ca.pem lands last: the set looks complete only once it is.
  for (const fs::path* path : {&files.ca_cert, &files.cert, &files.key}) {
    // A file that is already missing is fine; any other removal error stops before anything is
    // written.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return os_failure("removing", *path, errno);
  }
  auto written = write_file_atomically(files.key, *key_pem, 0600);
  // The key's PEM text is wiped whether or not it was written.
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!written) return written;
  if (written = write_file_atomically(files.cert, *cert_pem, 0644); !written) return written;
  return write_file_atomically(files.ca_cert, *ca_pem, 0644);
}

// Makes the renames durable, not only the file contents.
void sync_directory(const fs::path& dir) {
  // Best effort: a directory that cannot be opened or synced is not an error.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// The set counts as complete only if all three are regular files; a failed check counts as
// missing, and the set is then regenerated.
std::expected<TlsFiles, std::string> ensure_dev_certificates(const fs::path& dir,
                                                             const std::vector<std::string>& server_names) {
  if (server_names.empty()) return std::unexpected("a server certificate needs at least one name");
  const TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};

  std::error_code error;
  const bool complete = fs::is_regular_file(files.ca_cert, error) && fs::is_regular_file(files.cert, error) &&
                        fs::is_regular_file(files.key, error);
  if (complete) {
    auto checked = check_existing(files, server_names);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return files;
  }

  // Parent directories get default permissions; the certificate directory itself is made 0700,
  // while one that already exists keeps its mode.
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), error);
    if (error)
      return std::unexpected(fmt::format("creating {}: {}", dir.parent_path().string(), error.message()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure("creating", dir, errno);
  auto created = create_set(files, server_names);
  if (!created) return std::unexpected(std::move(created.error()));
  sync_directory(dir);
  return files;
}

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_server_tls_context(
    const TlsFiles& files) {
  namespace ssl = boost::asio::ssl;
  std::shared_ptr<ssl::context> context;
  try {
    // The context constructor reports failure by throwing, which is turned into the string error
    // here.
    context = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(fmt::format("creating a TLS server context: {}", e.what()));
  }
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
    return openssl_failure("requiring TLS 1.2 or later");

  boost::system::error_code error;
  // Loads the certificate, plus any chain after it in the same file.
  context->use_certificate_chain_file(files.cert.string(), error);
  if (error) return std::unexpected(fmt::format("loading {}: {}", files.cert.string(), error.message()));
  context->use_private_key_file(files.key.string(), ssl::context::pem, error);
  if (error) return std::unexpected(fmt::format("loading {}: {}", files.key.string(), error.message()));
  // Catches a key and certificate from different sets, such as a server.key left from an older
  // set.
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    return openssl_failure(fmt::format("{} does not belong to {}", files.key.string(), files.cert.string()));
  return context;
}

}  // namespace chat_server
