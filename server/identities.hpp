#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/identity.hpp"

namespace chat_server {

// Mints an identity and a bearer token for each anonymous client, and gives the identity back for a token it
// issued. Only a hash of each token is kept, so the store never holds a usable secret.
class IdentityStore {
 public:
  struct Issued {
    lib::Identity identity;
    std::string token;
  };

  explicit IdentityStore(std::string issuer = "quillmere-chat-local") : issuer_(std::move(issuer)) {}

  Issued issue();
  std::optional<lib::Identity> find(std::string_view token) const;

 private:
  std::string issuer_;
  std::unordered_map<std::string, lib::Identity> by_token_hash_;
};

// 32 bytes from the operating system's secure generator, as hexadecimal text.
std::string random_hex_32();

}  // namespace chat_server
