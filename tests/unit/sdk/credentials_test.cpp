/*
 * Tests the credential store, which keeps one token per key in a file named after the key, inside
 * a fixed folder under the user's home. CredentialsTest points $HOME at a fresh temporary folder
 * for each test and restores $HOME and the umask afterwards. encoded pins the file format: a
 * four-byte length, low byte first, followed by the token's bytes. Tests cover path resolution,
 * load returning nothing, a token or a typed error, folder and file modes, saves that go through a
 * temporary file renamed into place, key validation, concurrent saves, and the display and debug
 * text of every CredentialFileError kind.
 */
#include "sdk/credentials.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using sdk::credentials::CredentialFileError;
using sdk::credentials::File;

// Relative to the home folder; every path these tests check lies under home_ / DIR_NAME.
constexpr const char* DIR_NAME = ".quillmeredb_client_credentials";

using Bytes = std::vector<std::uint8_t>;

// Written out by hand so the file format is pinned independently of the encoder.
Bytes encoded(const std::string& token) {
  // Written low byte first: a 300-byte token gets the prefix 44, 1, 0, 0.
  const auto n = static_cast<std::uint32_t>(token.size());
  Bytes out;
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(n >> shift));
  for (char c : token)
    out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty vector, since the failed stream yields no characters.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  // Creates the file or truncates an existing one.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // Masks away the file-type bits, so results compare directly with values such as 0600.
  return info.st_mode & 07777;
}

// Each test gets its own home folder through $HOME, the way the library finds it.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // $HOME may be unset, in which case saved_home_ stays empty and TearDown unsets it again.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    char pattern[] = "/tmp/credentials_test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    set_home(root_ / "home");
    fs::create_directory(home_);
    // umask returns the previous mask, which TearDown restores.
    saved_umask_ = umask(022);
  }

  void TearDown() override {
    umask(saved_umask_);
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(root_, ignored);
  }

  // Sets the field and $HOME together, so dir() stays in step with what the library reads.
  void set_home(const fs::path& home) {
    home_ = home;
    setenv("HOME", home.c_str(), 1);
  }

  fs::path dir() const { return home_ / DIR_NAME; }

  fs::path root_;
  fs::path home_;
  std::optional<std::string> saved_home_;
  mode_t saved_umask_ = 0;
};

TEST_F(CredentialsTest, PathsFollowHome) {
  auto dir = sdk::credentials::credentials_dir();
  ASSERT_TRUE(dir) << debug(dir.error());
  EXPECT_EQ(*dir, home_ / DIR_NAME);
  auto path = File("default").path();
  ASSERT_TRUE(path) << debug(path.error());
  EXPECT_EQ(*path, home_ / DIR_NAME / "default");
}

// An empty $HOME is handled like a missing one, and the passwd entry of the current uid supplies
// the home. Skipped when there is no such entry.
TEST_F(CredentialsTest, EmptyHomeFallsBackToPasswdEntry) {
  passwd* entry = getpwuid(getuid());
  if (entry == nullptr) GTEST_SKIP() << "no passwd entry for the current user";
  const fs::path expected = fs::path(entry->pw_dir) / DIR_NAME;
  setenv("HOME", "", 1);
  auto dir = sdk::credentials::credentials_dir();
  ASSERT_TRUE(dir) << debug(dir.error());
  EXPECT_EQ(*dir, expected);
}

// Each case leaves no stored file. load must still succeed with nullopt and must not create the
// folder.
TEST_F(CredentialsTest, LoadWithoutStoredTokenIsNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"folder missing", [] {}},
      {"folder exists, file missing", [&] { fs::create_directory(dir()); }},
      // ENOTDIR: a path component is a regular file.
      {"home is a regular file",
       [&] {
         set_home(root_ / "plain_file");
         write_bytes(home_, encoded("x"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from the same home with no folder; only the third case then moves
    // home.
    set_home(root_ / "home");
    fs::remove_all(dir());
    c.prepare();
    const bool dir_existed = fs::exists(dir());
    auto loaded = File("never_saved").load();
    ASSERT_TRUE(loaded) << debug(loaded.error());
    EXPECT_EQ(*loaded, std::nullopt);
    EXPECT_EQ(fs::exists(dir()), dir_existed) << "load must not create the folder";
  }
}

// Load reads the length and then that many bytes, ignoring the rest: length 2 followed by "hixyz"
// loads "hi".
TEST_F(CredentialsTest, LoadDecodesStoredBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"empty token", {0, 0, 0, 0}, ""},
      {"ascii", encoded("abc.def"), "abc.def"},
      {"trailing bytes ignored", {2, 0, 0, 0, 'h', 'i', 'x', 'y', 'z'}, "hi"},
      {"utf-8", encoded("t\xc3\xb6ken"), "t\xc3\xb6ken"},
  };
  fs::create_directory(dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir() / "k", c.bytes);
    auto loaded = File("k").load();
    ASSERT_TRUE(loaded) << debug(loaded.error());
    EXPECT_EQ(*loaded, c.token);
    EXPECT_EQ(read_bytes(dir() / "k"), c.bytes) << "load must not change the file";
  }
}

// Short or malformed files fail with the Deserialize kind. decode_kind is the index of the
// DecodeError variant, 0 for BufferLength and 3 for InvalidUtf8, as the static_asserts pin.
TEST_F(CredentialsTest, UndecodableFileIsDeserializeError) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t decode_kind;
  };
  using Kind = tavr::DecodeError;
  const std::vector<Case> cases = {
      {"prefix announces more than follows", {5, 0, 0, 0, 'a', 'b'}, 0},
      {"empty file", {}, 0},
      {"prefix cut short", {1, 0}, 0},
      {"invalid utf-8", {2, 0, 0, 0, 0xff, 0xfe}, 3},
  };
  static_assert(std::is_same_v<std::variant_alternative_t<0, decltype(Kind::kind)>, Kind::BufferLength>);
  static_assert(std::is_same_v<std::variant_alternative_t<3, decltype(Kind::kind)>, Kind::InvalidUtf8>);
  fs::create_directory(dir());
  const fs::path file = dir() / "k";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file, c.bytes);
    auto loaded = File("k").load();
    ASSERT_FALSE(loaded);
    const auto* err = std::get_if<CredentialFileError::Deserialize>(&loaded.error().kind);
    ASSERT_NE(err, nullptr) << debug(loaded.error());
    EXPECT_EQ(err->path, file);
    EXPECT_EQ(err->source.kind.index(), c.decode_kind) << debug(err->source);
    EXPECT_EQ(to_string(loaded.error()),
              "Error deserializing credentials from bytes stored in file " + file.string());
  }
}

TEST_F(CredentialsTest, ReadFailureOtherThanNotFoundIsReadError) {
  // A folder at the file's path makes the read fail with EISDIR, which is reported as Read rather
  // than treated as nothing stored.
  fs::create_directories(dir() / "k");
  auto loaded = File("k").load();
  ASSERT_FALSE(loaded);
  const auto* err = std::get_if<CredentialFileError::Read>(&loaded.error().kind);
  ASSERT_NE(err, nullptr) << debug(loaded.error());
  EXPECT_EQ(err->path, dir() / "k");
  EXPECT_EQ(err->source, std::errc::is_a_directory);
  EXPECT_EQ(to_string(loaded.error()),
            "Error reading BTAVN-serialized credentials from file " + (dir() / "k").string());
}

TEST_F(CredentialsTest, EnsureCredentialsDir) {
  // With a zero umask, the 0700 mode has to come from the library itself rather than from the
  // mask.
  umask(0);
  // Missing parents, including the home folder itself.
  set_home(root_ / "a" / "b" / "c");
  ASSERT_TRUE(sdk::credentials::ensure_credentials_dir());
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_EQ(mode_of(dir()), 0700);

  // Existing folder, with a token already in it.
  write_bytes(dir() / "k", encoded("kept"));
  // Calling it again on an existing folder succeeds and keeps the folder's contents.
  auto again = sdk::credentials::ensure_credentials_dir();
  ASSERT_TRUE(again) << debug(again.error());
  auto loaded = File("k").load();
  ASSERT_TRUE(loaded) << debug(loaded.error());
  EXPECT_EQ(*loaded, "kept");
}

// A regular file where the folder or the home should be makes creation fail with ENOTDIR. save
// reports the same CreateDir error, and the blocking file must survive untouched.
TEST_F(CredentialsTest, FolderThatCannotBeMadeIsCreateDirError) {
  struct Case {
    const char* name;
    fs::path home;
    fs::path blocker;  // a regular file where a folder should be
  };
  const std::vector<Case> cases = {
      {"folder path is a file", root_ / "home", root_ / "home" / DIR_NAME},
      {"home is a file", root_ / "file_home", root_ / "file_home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_home(c.home);
    write_bytes(c.blocker, {1, 2, 3});
    const fs::path folder = c.home / DIR_NAME;

    auto ensured = sdk::credentials::ensure_credentials_dir();
    auto saved = File("k").save("token");
    ASSERT_FALSE(ensured);
    ASSERT_FALSE(saved);
    for (const auto* result : {&ensured.error(), &saved.error()}) {
      const auto* err = std::get_if<CredentialFileError::CreateDir>(&result->kind);
      ASSERT_NE(err, nullptr) << debug(*result);
      EXPECT_EQ(err->path, folder);
      EXPECT_EQ(err->source, std::errc::not_a_directory);
      EXPECT_EQ(to_string(*result), "Error creating credential storage directory " + folder.string());
    }
    EXPECT_EQ(read_bytes(c.blocker), (Bytes{1, 2, 3}));
  }
}

TEST_F(CredentialsTest, SaveThenLoadRoundTrips) {
  // Zero umask again, so the 0600 and 0700 modes are set by the library. The single-entry check
  // shows no temporary file survives a successful save.
  umask(0);
  // 300 bytes: the length needs more than its low byte.
  const std::string tokens[] = {"", "eyJhbGciOiJFUzI1NiJ9.payload.signature", std::string(300, 'z'),
                                "t\xc3\xb6ken"};
  for (const auto& token : tokens) {
    SCOPED_TRACE(token.size());
    auto saved = File("default").save(token);
    ASSERT_TRUE(saved) << debug(saved.error());
    EXPECT_EQ(read_bytes(dir() / "default"), encoded(token));
    EXPECT_EQ(mode_of(dir() / "default"), 0600);
    EXPECT_EQ(mode_of(dir()), 0700);
    EXPECT_EQ(entries(dir()), std::set<std::string>{"default"}) << "temporary file left behind";
    auto loaded = File("default").load();
    ASSERT_TRUE(loaded) << debug(loaded.error());
    EXPECT_EQ(*loaded, token);
  }
}

TEST_F(CredentialsTest, SaveReplacesExistingToken) {
  // The first token is longer than the second, so the exact byte check also rules out bytes left
  // over from the longer token.
  ASSERT_TRUE(File("k").save("a-much-longer-first-token"));
  ASSERT_TRUE(File("other").save("untouched"));
  // A leftover world-readable file must not keep its mode.
  ASSERT_EQ(chmod((dir() / "k").c_str(), 0644), 0);
  ASSERT_TRUE(File("k").save("b"));
  EXPECT_EQ(read_bytes(dir() / "k"), encoded("b"));
  EXPECT_EQ(mode_of(dir() / "k"), 0600);
  auto other = File("other").load();
  ASSERT_TRUE(other) << debug(other.error());
  EXPECT_EQ(*other, "untouched");
  EXPECT_EQ(entries(dir()), (std::set<std::string>{"k", "other"}));
}

TEST_F(CredentialsTest, FailedSaveIsWriteErrorAndLeavesNoTemporaryFile) {
  // rename() cannot replace a non-empty folder.
  fs::create_directories(dir() / "k" / "inside");
  auto saved = File("k").save("token");
  ASSERT_FALSE(saved);
  const auto* err = std::get_if<CredentialFileError::Write>(&saved.error().kind);
  ASSERT_NE(err, nullptr) << debug(saved.error());
  EXPECT_EQ(err->path, dir() / "k");
  // source is an error_code, so a true value means a nonzero code was kept.
  EXPECT_TRUE(err->source) << "the I/O error is kept";
  EXPECT_EQ(to_string(saved.error()),
            "Error writing BTAVN-serialized credentials to file " + (dir() / "k").string());
  EXPECT_EQ(entries(dir()), std::set<std::string>{"k"});
}

// Four threads save ten tokens each under one key. Every save must succeed, and no temporary file
// may remain, so temporary names must not collide across threads.
TEST_F(CredentialsTest, ConcurrentSavesOfOneKeyDoNotCollide) {
  constexpr int THREADS = 4;
  constexpr int SAVES = 10;
  std::vector<std::string> failures[THREADS];
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < SAVES; ++i) {
        auto saved = File("shared").save(fmt::format("token-{}-{}", t, i));
        if (!saved) failures[t].push_back(debug(saved.error()));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (const auto& f : failures)
    EXPECT_EQ(f, std::vector<std::string>{});
  auto loaded = File("shared").load();
  ASSERT_TRUE(loaded) << debug(loaded.error());
  ASSERT_TRUE(*loaded);
  // Whichever thread wrote last, its last save was its tenth, so the stored token ends in -9.
  EXPECT_TRUE(loaded->value().ends_with(fmt::format("-{}", SAVES - 1))) << **loaded;
  EXPECT_EQ(entries(dir()), std::set<std::string>{"shared"});
}

// Empty, ".", "..", any slash, an absolute path and an embedded NUL are each refused with
// InvalidKey by path, save and load alike. Home stays empty, so nothing reaches the disk.
TEST_F(CredentialsTest, KeysThatEscapeTheFolderAreRefused) {
  const fs::path absolute = root_ / "absolute";
  const std::vector<std::string> keys = {
      "", ".", "..", "a/b", "../escape", absolute.string(), std::string("a\0b", 3)};
  for (const auto& key : keys) {
    SCOPED_TRACE(debug(CredentialFileError(CredentialFileError::InvalidKey{key})));
    auto path = File(key).path();
    auto saved = File(key).save("secret");
    auto loaded = File(key).load();
    ASSERT_FALSE(path);
    ASSERT_FALSE(saved);
    ASSERT_FALSE(loaded);
    for (const auto* e : {&path.error(), &saved.error(), &loaded.error()}) {
      const auto* err = std::get_if<CredentialFileError::InvalidKey>(&e->kind);
      ASSERT_NE(err, nullptr) << debug(*e);
      EXPECT_EQ(err->key, key);
    }
  }
  EXPECT_TRUE(fs::is_empty(home_)) << "nothing may be created";
  EXPECT_FALSE(fs::exists(absolute));
}

TEST_F(CredentialsTest, UnusualButContainedKeysWork) {
  // Keys that stay a single plain name are accepted: three dots, a leading dot, a space, non-ASCII
  // bytes and a backslash. Five keys give five files.
  for (const std::string key : {"...", ".hidden", "with space", "k\xc3\xa9y", "a\\b"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(File(key).save("t-" + key));
    auto loaded = File(key).load();
    ASSERT_TRUE(loaded) << debug(loaded.error());
    EXPECT_EQ(*loaded, "t-" + key);
  }
  EXPECT_EQ(entries(dir()).size(), 5u);
}

// Needs a user without a passwd entry; only root can become one, in a child so this process keeps its uid.
TEST_F(CredentialsTest, NoHomeIsHomeDirError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without passwd entry";
  constexpr uid_t UNKNOWN_UID = 1987654321;
  if (getpwuid(UNKNOWN_UID) != nullptr) GTEST_SKIP() << "uid " << UNKNOWN_UID << " has a passwd entry";

  // The child counts the wrong results and hands the count back as its exit status, which the
  // parent checks, and _exit ends it without running the parent's cleanup.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The count can reach at most 10, so 100 cannot be confused with it.
    if (setuid(UNKNOWN_UID) != 0) _exit(100);
    int failures = 0;
    auto is_home_dir = [](const CredentialFileError& e) {
      return std::holds_alternative<CredentialFileError::HomeDir>(e.kind);
    };
    // An unset and an empty $HOME both fall back to passwd, which has no entry for this uid, so
    // every call must fail with HomeDir.
    for (bool unset : {true, false}) {
      if (unset) {
        unsetenv("HOME");
      } else {
        setenv("HOME", "", 1);
      }
      auto dir = sdk::credentials::credentials_dir();
      auto ensured = sdk::credentials::ensure_credentials_dir();
      auto path = File("k").path();
      auto loaded = File("k").load();
      auto saved = File("k").save("t");
      failures += dir || !is_home_dir(dir.error());
      failures += ensured || !is_home_dir(ensured.error());
      failures += path || !is_home_dir(path.error());
      failures += loaded || !is_home_dir(loaded.error());
      failures += saved || !is_home_dir(saved.error());
    }
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "number of results that were not HomeDir (100: setuid failed)";
}

// One case per CredentialFileError kind, with its display text and its debug text made of field
// names and quoted values. The size assert forces one case per variant, and the index check keeps
// the cases in variant order.
TEST(CredentialFileError, DisplayAndDebugForms) {
  const std::error_code eisdir = std::make_error_code(std::errc::is_a_directory);
  const std::string io_debug = R"(Os { code: 21, message: "Is a directory" })";
  // Pins the platform's code and message for EISDIR, on which io_debug depends.
  ASSERT_EQ(eisdir.value(), 21);
  ASSERT_EQ(eisdir.message(), "Is a directory");
  const tavr::DecodeError decode{tavr::DecodeError::BufferLength{"u32", 4, 2}};
  const std::string decode_debug = R"(BufferLength { for_type: "u32", expected: 4, given: 2 })";
  ASSERT_EQ(debug(decode), decode_debug);
  const fs::path path = "/home/ana/.quillmeredb_client_credentials/k";

  using E = CredentialFileError;
  struct Case {
    E error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {E::HomeDir{}, "Failed to determine user home directory as root for credentials storage", "HomeDir"},
      {E::CreateDir{path.parent_path(), eisdir},
       "Error creating credential storage directory /home/ana/.quillmeredb_client_credentials",
       R"(CreateDir { path: "/home/ana/.quillmeredb_client_credentials", source: )" + io_debug + " }"},
      {E::Serialize{tavr::BtavnError{"too long"}}, "Error serializing credentials for storage in file",
       R"(Serialize { source: BtavnError { custom: "too long" } })"},
      {E::Write{path, eisdir}, "Error writing BTAVN-serialized credentials to file " + path.string(),
       R"(Write { path: ")" + path.string() + R"(", source: )" + io_debug + " }"},
      {E::Read{path, eisdir}, "Error reading BTAVN-serialized credentials from file " + path.string(),
       R"(Read { path: ")" + path.string() + R"(", source: )" + io_debug + " }"},
      {E::Deserialize{path, decode},
       "Error deserializing credentials from bytes stored in file " + path.string(),
       R"(Deserialize { path: ")" + path.string() + R"(", source: )" + decode_debug + " }"},
      {E::InvalidKey{"../x\"y"}, R"(Invalid credentials key "../x\"y")", R"(InvalidKey { key: "../x\"y" })"},
  };
  ASSERT_EQ(cases.size(), std::variant_size_v<E::Kind>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind.index(), i) << "variants keep their order";
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

}  // namespace
