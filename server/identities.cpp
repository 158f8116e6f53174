/*
 * Issues anonymous identities with bearer tokens and looks them up later by hashing the presented
 * token with BLAKE3. A token and the random claim behind its identity are drawn independently, so
 * the identity reveals nothing about the token.
 */
#include "server/identities.hpp"

#include <openssl/rand.h>

#include "lib/blake3.hpp"
#include "support/hex.hpp"
#include "support/panic.hpp"

namespace chat_server {

namespace {
// Stores only the hex BLAKE3 digest of a token, so a lookup hashes the presented token and
// compares digests.
std::string token_hash(std::string_view token) {
  return support::to_hex(lib::blake3({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()}));
}
}  // namespace

std::string random_hex_32() {
  std::array<std::uint8_t, 32> bytes;
  // Panics rather than falling back to a weaker source.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    support::panic("no secure randomness available");
  return support::to_hex(bytes);
}

IdentityStore::Issued IdentityStore::issue() {
  Issued issued{lib::Identity::from_claims(issuer_, random_hex_32()), random_hex_32()};
  // emplace keeps any existing entry, so a repeated hash would not replace the first identity.
  by_token_hash_.emplace(token_hash(issued.token), issued.identity);
  return issued;
}

std::optional<lib::Identity> IdentityStore::find(std::string_view token) const {
  auto it = by_token_hash_.find(token_hash(token));
  if (it == by_token_hash_.end()) return std::nullopt;
  return it->second;
}

}  // namespace chat_server
