/*
 * Stores and loads connection tokens as small btavn files, one per key, in a per-user folder under
 * the home directory. A file's path comes from its key, after valid_key accepts it, joined to the
 * folder that home_dir and credentials_dir resolve. load reads the whole file with read_file and
 * decodes it. save encodes first, creates the folder with private modes, then passes the bytes to
 * write_durably, which writes a uniquely named temporary file beside the target, syncs it and
 * renames it over the target, so a reader finds either the old file or the new one. Every failure
 * becomes a CredentialFileError kind carrying the path and the system error where there is one,
 * and to_string and debug turn it into text.
 */
#include "sdk/credentials.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "support/quoted.hpp"
#include "tavr/btavn.hpp"

namespace sdk::credentials {

namespace {

struct Credentials {
  std::string token;
};
TAVR_PRODUCT(Credentials, token)

constexpr std::string_view DIR_NAME = ".quillmeredb_client_credentials";

// Merges the lambdas given to it into one visitor, so std::visit picks the lambda whose parameter
// matches the active alternative; aggregate deduction infers Fs from the braced list.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Reads errno, so it must run before any other call that may overwrite it; read_file captures it
// before calling close for that reason.
std::error_code last_error() {
  return {errno, std::system_category()};
}

std::string debug_path(const std::filesystem::path& path) {
  return support::quoted(path.string());
}

// The doubled braces are fmt escapes for literal braces, so errno 2 comes out as Os { code: 2,
// message: "…" } with the system's quoted message text.
std::string debug_io(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), support::quoted(ec.message()));
}

// Accepts only a key that names a single entry directly inside the folder: "a/b", "..", "." and ""
// are all refused, and a NUL byte is refused because c_str would silently cut the name short
// there.
bool valid_key(std::string_view key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

// An empty HOME counts as unset and falls through to the passwd lookup; a nullopt result becomes
// the HomeDir error in credentials_dir.
std::optional<std::filesystem::path> home_dir() {
  // getenv races only with setenv, which a library cannot guard against anyway.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;

  // sysconf returns -1 when the system sets no limit, so the buffer then starts at 16384 bytes.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // An interrupted lookup is simply repeated with the same buffer.
    if (rc == EINTR) continue;
    // ERANGE means the entry did not fit: the buffer doubles, 16384 to 32768 and so on, and stops
    // growing at 1 MiB; an ERANGE at that size falls to the next line and yields nullopt.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // No entry for the uid, or an entry with no home folder, is treated like any lookup failure.
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') return std::nullopt;
    return std::filesystem::path(entry.pw_dir);
  }
}

// mkdir -p with our own mode, so new folders are private whatever the umask allows.
std::error_code make_dirs(const std::filesystem::path& dir) {
  // Built one component at a time, so for /home/u/.x it tries /home, then /home/u, then
  // /home/u/.x; the bare root is skipped because mkdir on it can only fail.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    // Only folders created here get 0700; an existing folder keeps whatever mode it already has.
    if (mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err != EEXIST) return {err, std::system_category()};
    // EEXIST also happens when a plain file holds the name, so the entry is checked, and a
    // non-folder reports ENOTDIR.
    struct stat info {};
    if (stat(partial.c_str(), &info) != 0) return last_error();
    if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::system_category()};
  }
  return {};
}

// Resolves the folder and creates it, returning the path so save can join the key to it; the
// HomeDir error passes through unchanged.
std::expected<std::filesystem::path, CredentialFileError> ensure_dir() {
  auto dir = credentials_dir();
  if (!dir) return dir;
  if (auto ec = make_dirs(*dir)) return std::unexpected(CredentialFileError::CreateDir{*dir, ec});
  return dir;
}

// write may accept only part of the bytes, so the span is advanced by the count written and the
// loop runs until it is empty.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A regular file never accepts zero bytes of a non-empty write; don't spin on it.
    if (n == 0) return {EIO, std::system_category()};
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Repeats fsync while it is interrupted; any other failure is returned.
std::error_code sync(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Unique within the folder: pid and counter separate savers, the clock guards against a reused pid of a
// process that crashed mid-save. O_EXCL catches what is left.
std::filesystem::path temp_name(const std::filesystem::path& dir) {
  // Shared by every thread of the process; fetch_add gives each call its own number.
  static std::atomic<std::uint64_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return dir / fmt::format(".credentials-{}-{}-{:x}.tmp", getpid(), counter.fetch_add(1), now);
}

std::error_code write_durably(const std::filesystem::path& dir, const std::filesystem::path& target,
                              std::span<const std::uint8_t> bytes) {
  std::filesystem::path temp;
  int fd = -1;
  // An EEXIST means the name is taken, so a fresh name is tried; the 17th failure (attempt 16), or
  // any other open error, is returned with no temporary file left behind.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = temp_name(dir);
    fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 16)) return last_error();
  }

  // Each step runs only if the previous one succeeded, so the rename never publishes a file whose
  // bytes were not synced.
  std::error_code ec = write_all(fd, bytes);
  if (!ec) ec = sync(fd);
  // Linux closes the descriptor even when close reports EINTR; the data is already synced then.
  if (close(fd) != 0 && !ec && errno != EINTR) ec = last_error();
  // The temporary file is in the target's own folder, so the rename stays within one file system
  // and replaces the target in a single step.
  if (!ec && rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    // On any failure up to and including the rename, the half-written temporary file is removed
    // and the target is left as it was.
    unlink(temp.c_str());
    return ec;
  }

  // Makes the rename itself survive a crash.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By this point the rename has already happened, so an error from here on is reported even
  // though the new token is in place.
  if (dir_fd < 0) return last_error();
  ec = sync(dir_fd);
  close(dir_fd);
  // Some file systems cannot sync a folder; the rename is as durable as they make it.
  if (ec == std::errc::invalid_argument) ec.clear();
  return ec;
}

// Not-found is nullopt, other failures an error code.
std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> read_file(
    const std::filesystem::path& path) {
  // ENOTDIR counts as not found too, as when a component of the path is a plain file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(last_error());
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[4096];
  // Reads in 4 KiB chunks until read returns 0 at end of file, repeating interrupted reads.
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fd);
  return bytes;
}

}  // namespace

// Each kind gives a one-line message with at most the path or key; the underlying error is
// omitted.
std::string to_string(const CredentialFileError& e) {
  using E = CredentialFileError;
  return std::visit(
      Overloaded{
          [](const E::HomeDir&) {
            return std::string("Failed to determine user home directory as root for credentials storage");
          },
          [](const E::CreateDir& x) {
            return fmt::format("Error creating credential storage directory {}", x.path.string());
          },
          [](const E::Serialize&) {
            return std::string("Error serializing credentials for storage in file");
          },
          [](const E::Write& x) {
            return fmt::format("Error writing BTAVN-serialized credentials to file {}", x.path.string());
          },
          [](const E::Read& x) {
            return fmt::format("Error reading BTAVN-serialized credentials from file {}", x.path.string());
          },
          [](const E::Deserialize& x) {
            return fmt::format("Error deserializing credentials from bytes stored in file {}",
                               x.path.string());
          },
          [](const E::InvalidKey& x) { return "Invalid credentials key " + support::quoted(x.key); },
      },
      e.kind);
}

// Unlike to_string, every kind that carries an error nests that error's own debug text, and paths
// and keys are quoted.
std::string debug(const CredentialFileError& e) {
  using E = CredentialFileError;
  return std::visit(
      Overloaded{
          [](const E::HomeDir&) { return std::string("HomeDir"); },
          [](const E::CreateDir& x) {
            return fmt::format("CreateDir {{ path: {}, source: {} }}", debug_path(x.path),
                               debug_io(x.source));
          },
          [](const E::Serialize& x) { return fmt::format("Serialize {{ source: {} }}", debug(x.source)); },
          [](const E::Write& x) {
            return fmt::format("Write {{ path: {}, source: {} }}", debug_path(x.path), debug_io(x.source));
          },
          [](const E::Read& x) {
            return fmt::format("Read {{ path: {}, source: {} }}", debug_path(x.path), debug_io(x.source));
          },
          [](const E::Deserialize& x) {
            return fmt::format("Deserialize {{ path: {}, source: {} }}", debug_path(x.path), debug(x.source));
          },
          [](const E::InvalidKey& x) {
            return fmt::format("InvalidKey {{ key: {} }}", support::quoted(x.key));
          },
      },
      e.kind);
}

// Only computes the path; nothing is created or checked on disk.
std::expected<std::filesystem::path, CredentialFileError> credentials_dir() {
  auto home = home_dir();
  if (!home) return std::unexpected(CredentialFileError::HomeDir{});
  return *home / DIR_NAME;
}

std::expected<void, CredentialFileError> ensure_credentials_dir() {
  // Creates the folder the same way save does, discarding the path on success.
  if (auto dir = ensure_dir(); !dir) return std::unexpected(std::move(dir.error()));
  return {};
}

std::expected<std::filesystem::path, CredentialFileError> File::path() const {
  // Checked before the home lookup so a bad key never reaches the file system.
  if (!valid_key(key_)) return std::unexpected(CredentialFileError::InvalidKey{key_});
  auto dir = credentials_dir();
  if (!dir) return dir;
  return *dir / key_;
}

// Rvalue-qualified, so it is called on a File that is about to go away. The steps are key check,
// read, then decode: a missing file or folder gives nullopt, any other read failure gives Read,
// and bytes that do not decode give Deserialize, each with the file's path.
std::expected<std::optional<std::string>, CredentialFileError> File::load() && {
  auto file = path();
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = read_file(*file);
  if (!bytes) return std::unexpected(CredentialFileError::Read{*file, bytes.error()});
  if (!*bytes) return std::nullopt;
  auto credentials = tavr::btavn::from_bytes<Credentials>(**bytes);
  if (!credentials) {
    return std::unexpected(CredentialFileError::Deserialize{*file, std::move(credentials.error())});
  }
  return std::move(credentials->token);
}

std::expected<void, CredentialFileError> File::save(std::string_view token) const {
  // The key is checked and the token encoded before the folder is made, so a bad key or an
  // encoding failure leaves the disk untouched.
  if (!valid_key(key_)) return std::unexpected(CredentialFileError::InvalidKey{key_});
  auto bytes = tavr::btavn::to_vec(Credentials{std::string(token)});
  if (!bytes) return std::unexpected(CredentialFileError::Serialize{std::move(bytes.error())});
  auto dir = ensure_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto target = *dir / key_;
  if (auto ec = write_durably(*dir, target, *bytes))
    return std::unexpected(CredentialFileError::Write{target, ec});
  return {};
}

}  // namespace sdk::credentials
