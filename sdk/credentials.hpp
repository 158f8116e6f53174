#pragma once

// Keeps the token the server hands out, so a later run can connect as the same identity. Each stored token
// is one file in ~/.quillmeredb_client_credentials, holding `Credentials { token: String }` in btavn.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "support/display.hpp"
#include "tavr/btavn_error.hpp"
#include "tavr/decode_error.hpp"

namespace sdk::credentials {

struct CredentialFileError {
  struct HomeDir {};
  struct CreateDir {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Serialize {
    tavr::BtavnError source;
  };
  struct Write {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Read {
    std::filesystem::path path;
    std::error_code source;
  };
  struct Deserialize {
    std::filesystem::path path;
    tavr::DecodeError source;
  };
  // A key that would name something outside the credentials folder.
  struct InvalidKey {
    std::string key;
  };

  using Kind = std::variant<HomeDir, CreateDir, Serialize, Write, Read, Deserialize, InvalidKey>;

  CredentialFileError(HomeDir v) : kind(v) {}
  CredentialFileError(CreateDir v) : kind(std::move(v)) {}
  CredentialFileError(Serialize v) : kind(std::move(v)) {}
  CredentialFileError(Write v) : kind(std::move(v)) {}
  CredentialFileError(Read v) : kind(std::move(v)) {}
  CredentialFileError(Deserialize v) : kind(std::move(v)) {}
  CredentialFileError(InvalidKey v) : kind(std::move(v)) {}

  Kind kind;
};

// The sources (I/O and decode errors) show only in the debug form.
std::string to_string(const CredentialFileError& e);
std::string debug(const CredentialFileError& e);

// `$HOME` if set and non-empty, else the current user's passwd entry, joined with the folder name.
std::expected<std::filesystem::path, CredentialFileError> credentials_dir();

// Creates the credentials folder and missing parents (new folders get mode 0700); an existing one is fine.
std::expected<void, CredentialFileError> ensure_credentials_dir();

// One stored token, named by its file name inside the credentials folder.
class File {
 public:
  explicit File(std::string key) : key_(std::move(key)) {}

  const std::string& key() const noexcept { return key_; }

  std::expected<std::filesystem::path, CredentialFileError> path() const;

  // Nothing when no token was stored under this key. Changes no file.
  std::expected<std::optional<std::string>, CredentialFileError> load() &&;

  // Replaces the stored token atomically: a crash leaves either the old token or the new one. Creates the
  // folder when missing; fails with CreateDir when it cannot.
  std::expected<void, CredentialFileError> save(std::string_view token) const;

 private:
  std::string key_;
};

}  // namespace sdk::credentials

template <>
struct fmt::formatter<sdk::credentials::CredentialFileError>
    : support::DisplayFormatter<sdk::credentials::CredentialFileError> {};
