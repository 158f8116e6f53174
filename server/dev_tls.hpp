#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace chat_server {

// The development TLS set-up, all PEM files.
struct TlsFiles {
  std::filesystem::path ca_cert;  // what clients trust
  std::filesystem::path cert;     // the server's certificate, signed by the CA
  std::filesystem::path key;      // the server's private key
};

// What a local client dials.
inline const std::vector<std::string> DEV_SERVER_NAMES{"localhost", "127.0.0.1", "::1"};

// Uses ca.pem, server.pem and server.key in `dir` when all three are there; otherwise creates `dir` (0700)
// and a new CA and server certificate naming `server_names` (DNS names or IP literals). An existing
// certificate that lacks one of `server_names` is an error rather than replaced: clients may trust its CA.
// The CA's private key is never written: nothing signs again, and it would let anyone holding the folder
// mint certificates that every client trusting ca.pem accepts.
std::expected<TlsFiles, std::string> ensure_dev_certificates(
    const std::filesystem::path& dir, const std::vector<std::string>& server_names = DEV_SERVER_NAMES);

// A TLS 1.2+ server context presenting `files.cert` with `files.key`.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_server_tls_context(
    const TlsFiles& files);

}  // namespace chat_server
