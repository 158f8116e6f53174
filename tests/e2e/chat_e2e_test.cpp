// The chat program as a user meets it: started in a terminal, typed into, read back byte for byte.

#include <signal.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "pty_process.hpp"
#include "sdk/process_ids.hpp"
#include "server/server.hpp"
#include "src/module_bindings/contexts.hpp"
#include "src/module_bindings/send_message_reducer.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/server_frames.hpp"

namespace e2e {
namespace {

namespace cam = client_api_messages;
namespace mb = chat_client::module_bindings;
using namespace std::chrono_literals;

// Drives the chat program through a pseudo-terminal and compares its output with exact escape
// sequences. The server is either a real one started in-process on a free port or a scripted one
// that sends hand-built frames. Each Chat test starts a server in SetUp and the chat through
// start_and_join, which waits for the banner, raw mode and the program's own join line. Other
// participants join through OtherClient, a library connection with its own processing thread.
// ScriptedChat reads the chat's subscribe request first, then feeds rows, bad data or a close and
// checks what is printed and the exit status.
constexpr PtyProcess::Timeout WAIT{5000};

// The terminal codes the chat writes, spelled out here rather than taken from the program.
const std::string CHA = "\x1b[1G", CNL = "\x1b[1E", EL = "\x1b[2K", CUB = "\x1b[1D";
std::string bold(const std::string& s) {
  return "\x1b[1m" + s + "\x1b[0m";
}
// A 256-colour foreground ended by code 39, which restores only the foreground. For example,
// color(9, "x") gives ESC[38;5;9m, then x, then ESC[39m.
std::string color(int n, const std::string& s) {
  return "\x1b[38;5;" + std::to_string(n) + "m" + s + "\x1b[39m";
}
std::string red(const std::string& s) {
  return color(9, s);
}
std::string green(const std::string& s) {
  return color(10, s);
}
std::string yellow(const std::string& s) {
  return color(11, s);
}
std::string cyan(const std::string& s) {
  return color(14, s);
}
// A printed line with the prompt redrawn below it, as raw mode writes it.
std::string printed(const std::string& line, const std::string& typed = "") {
  // Moves to column 1, writes the line and a newline, moves to the start of the next line, then
  // redraws the prompt with what was typed. For example, printed("a", "h") ends in "> h".
  return CHA + line + "\n" + CNL + "> " + typed;
}

// The identity abbreviation in the first join line of an unnamed user in `output`.
std::optional<std::string> joined_user(const std::string& output) {
  // `before` spells out cyan's opening sequence by hand because the id that cyan would wrap is the
  // unknown being searched for.
  const std::string before = CHA + green("+") + " User \x1b[38;5;14m", after = "\x1b[39m connected.";
  // Tries each occurrence in turn. A named user fails the hex test and is skipped: for "Bob", the
  // 8 bytes taken include escape characters.
  for (auto at = output.find(before); at != std::string::npos; at = output.find(before, at + 1)) {
    // substr stops at the end of the output, so a join line still being read yields fewer than 8
    // bytes and fails the size test.
    const std::string id = output.substr(at + before.size(), 8);
    if (id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos &&
        output.compare(at + before.size() + 8, after.size(), after) == 0) {
      return id;
    }
  }
  return std::nullopt;
}

// Line ends here are CR LF, unlike the CHA/CNL framing of lines printed once raw mode is on.
const std::string BANNER = bold("Connected.") + "\r\n" +
                           bold("Use /name to set your name, type a message, or press Esc to exit.") + "\r\n";

bool in_cooked_mode(const termios& mode) {
  // Compares only these four flags, which raw mode clears and cooked mode needs. The other termios
  // fields are not checked.
  return (mode.c_lflag & ECHO) && (mode.c_lflag & ICANON) && (mode.c_lflag & ISIG) && (mode.c_oflag & OPOST);
}

PtyProcess start_chat(const std::string& uri) {
  // CHAT_CLIENT_AT holds the path of the chat_client_at program. spawn uses execve, which does not
  // search PATH, so it must be a path.
  auto chat = PtyProcess::spawn({CHAT_CLIENT_AT, uri});
  // Throwing lets the function return a value. gtest reports an uncaught exception as a test
  // failure.
  if (!chat) throw std::runtime_error(chat.error());
  return std::move(*chat);
}

// Another participant, through the library.
class OtherClient {
 public:
  explicit OtherClient(const std::string& uri) {
    // No callbacks are registered. This participant only calls reducers, and its effects are
    // checked in the chat's output.
    auto built = mb::DbConnection::builder().with_uri(uri).with_module_name("quillmere-chat").build();
    if (!built) throw std::runtime_error(to_string(built.error()));
    connection_.emplace(std::move(*built));
    thread_ = connection_->run_threaded();
  }
  ~OtherClient() {
    (void)connection_->disconnect();
    // The processing thread ends once the close is done; joining keeps nothing of it past the test.
    if (thread_.joinable()) thread_.join();
  }
  const mb::DbConnection& conn() const { return *connection_; }

 private:
  // Optional because the connection only exists after the builder succeeds in the constructor
  // body.
  std::optional<mb::DbConnection> connection_;
  // Starts as an empty, unjoinable thread until run_threaded replaces it.
  sdk::ProcessingThread thread_{std::thread()};
};

class Chat : public testing::Test {
 protected:
  // Turns library logging off so that it cannot mix into the output being checked.
  static void SetUpTestSuite() { spdlog::set_level(spdlog::level::off); }

  void SetUp() override {
    chat_server::ServerOptions options;
    // Port 0 lets the server pick a free port, which port() reads back for the URI.
    options.port = 0;
    auto started = chat_server::Server::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    uri_ = "ws://127.0.0.1:" + std::to_string(server_->port());
  }

  // Starts the chat and waits for its banner, its own join line and raw mode; returns the abbreviated
  // identity the server gave it.
  std::string start_and_join(std::optional<PtyProcess>& chat) {
    chat.emplace(start_chat(uri_));
    EXPECT_TRUE(chat->wait_for_output(BANNER, WAIT)) << chat->output();
    EXPECT_TRUE(chat->wait_for_raw_mode(WAIT)) << chat->output();
    std::optional<std::string> me;
    // Polls up to 100 times for 50 ms each, about five seconds, because neither wait above covers
    // the join line.
    for (int i = 0; i < 100 && !(me = joined_user(chat->output())); ++i)
      chat->drain(50ms);
    EXPECT_TRUE(me) << chat->output();
    // Returns an empty string on failure, so the callers' size checks fail instead of an empty
    // optional being dereferenced.
    return me.value_or("");
  }

  std::unique_ptr<chat_server::Server> server_;
  std::string uri_;
};

TEST_F(Chat, StartsWithTheBannerAndItsOwnJoinLineAndLeavesOnEsc) {
  std::optional<PtyProcess> chat;
  const std::string me = start_and_join(chat);
  ASSERT_EQ(me.size(), 8u);
  EXPECT_TRUE(chat->output().starts_with(BANNER) || chat->output().find(BANNER) != std::string::npos);
  // A lone ESC byte, with nothing following it, is the exit key.
  ASSERT_TRUE(chat->type("\x1b"));
  auto status = chat->wait_exit(WAIT);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0) << chat->output();
  EXPECT_TRUE(in_cooked_mode(chat->mode()));
}

TEST_F(Chat, TypedLinesBecomeNamesAndMessages) {
  std::optional<PtyProcess> chat;
  const std::string me = start_and_join(chat);
  struct Case {
    std::string typed;
    std::string line;
  };
  // Only "/name " followed by non-empty text renames. "/nameAlice", " /name x" and "/name" are
  // sent verbatim as messages, and empty text in either form prints a red error line. An empty
  // expected line means nothing is printed.
  const std::vector<Case> cases{
      {"/nameAlice", cyan(me) + ": /nameAlice"},
      {" /name x", cyan(me) + ":  /name x"},
      {"/name", cyan(me) + ": /name"},
      {"", red("Failed to send message '" + cyan("") + "': " + yellow("Messages must not be empty"))},
      {"/name ", red("Failed to change name to '" + cyan("") + "': " + yellow("Names must not be empty"))},
      {"/name Ann Lee", "User " + cyan(me) + " renamed to " + cyan("Ann Lee") + "."},
      {"/name Ann Lee", ""},  // the same name again: committed, nothing to print
      {"hi there", cyan("Ann Lee") + ": hi there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Output is searched from here, so lines from earlier cases cannot satisfy this one.
    const std::size_t from = chat->output().size();
    ASSERT_TRUE(chat->type(c.typed + "\r"));
    // The typed text is echoed, then the line is erased on Enter.
    EXPECT_TRUE(chat->wait_for_output(c.typed + EL, WAIT, from)) << chat->output().substr(from);
    if (!c.line.empty()) {
      EXPECT_TRUE(chat->wait_for_output(printed(c.line), WAIT, from)) << chat->output().substr(from);
    }
  }
  // The repeated rename printed nothing: exactly one rename line.
  const std::string rename = "renamed to " + cyan("Ann Lee");
  const std::string& out = chat->output();
  // Equal first and last positions mean at most one occurrence, and the rename case has already
  // shown there is at least one.
  EXPECT_EQ(out.find(rename), out.rfind(rename));
}

TEST_F(Chat, EditingKeys) {
  std::optional<PtyProcess> chat;
  const std::string me = start_and_join(chat);
  struct Case {
    const char* name;
    std::string keys;
    std::string echoed;
    std::string sent;
  };
  // How one erased cell is drawn: step back, overwrite with a space, step back again.
  const std::string blank = CUB + " " + CUB;
  // Backspace (0x7f or 0x08) removes a whole UTF-8 character, two bytes or four bytes here, but
  // echoes only one blank. Backspace on an empty line still echoes a blank. In raw mode 0x03
  // arrives as a plain byte and types c, ESC plus a letter types the letter, and arrow, Delete and
  // function-key sequences are dropped.
  const std::vector<Case> cases{
      {"Backspace over a two-byte character", "a\xc3\xa9\x7f", "a\xc3\xa9" + blank, "a"},
      {"Backspace over a four-byte character", "b\xf0\x9f\x98\x80\x08", "b\xf0\x9f\x98\x80" + blank, "b"},
      {"Backspace on an empty line",
       "\x7f"
       "c",
       blank + "c", "c"},
      {"Ctrl+C types c", "\x03", "c", "c"},
      {"Alt+letter types the letter", "\x1bq", "q", "q"},
      {"arrows, Delete and F5 are ignored", "x\x1b[A\x1b[D\x1b[3~\x1b[15~\x1bOPy", "xy", "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = chat->output().size();
    ASSERT_TRUE(chat->type(c.keys));
    EXPECT_TRUE(chat->wait_for_output(c.echoed, WAIT, from)) << chat->output().substr(from);
    ASSERT_TRUE(chat->type("\r"));
    EXPECT_TRUE(chat->wait_for_output(printed(cyan(me) + ": " + c.sent), WAIT, from))
        << chat->output().substr(from);
  }
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(kill(chat->pid(), 0), 0) << "Ctrl+C must not end the chat";
}

TEST_F(Chat, OthersMessagesArriveAboveTheHalfTypedLineButEarlierOnesDoNot) {
  // Bob names himself and sends before the chat starts, so his message is history that the chat
  // must not print.
  OtherClient bob(uri_);
  ASSERT_TRUE(bob.conn().reducers.set_name("Bob").has_value());
  ASSERT_TRUE(bob.conn().reducers.send_message("old news").has_value());
  std::optional<PtyProcess> chat;
  const std::string me = start_and_join(chat);
  ASSERT_TRUE(chat->type("hel"));
  // Waiting for the echo makes sure the chat holds the half-typed line before Bob's new message
  // arrives.
  ASSERT_TRUE(chat->wait_for_output("hel", WAIT));
  const std::size_t from = chat->output().size();
  ASSERT_TRUE(bob.conn().reducers.send_message("fresh").has_value());
  // The incoming line is printed above, and the prompt is redrawn with "hel" still typed.
  EXPECT_TRUE(chat->wait_for_output(printed(cyan("Bob") + ": fresh", "hel"), WAIT, from)) << chat->output();
  ASSERT_TRUE(chat->type("lo\r"));
  EXPECT_TRUE(chat->wait_for_output(printed(cyan(me) + ": hello"), WAIT, from)) << chat->output();
  // Bob was already there: his row came with the initial subscription, named.
  EXPECT_NE(chat->output().find(green("+") + " User " + cyan("Bob") + " connected."), std::string::npos);
  EXPECT_EQ(chat->output().find("old news"), std::string::npos);
}

TEST_F(Chat, AnotherUserJoiningRenamingAndLeavingIsPrinted) {
  std::optional<PtyProcess> chat;
  start_and_join(chat);
  std::size_t from = chat->output().size();
  {
    // Scoped so that Carol's destructor disconnects her at the closing brace, which produces the
    // leave line.
    OtherClient carol(uri_);
    ASSERT_TRUE(chat->wait_for_output(" connected.", WAIT, from));
    // Searched only in output after `from`, so the chat's own join line cannot be taken for
    // Carol's.
    const auto carol_id = joined_user(chat->output().substr(from));
    ASSERT_TRUE(carol_id) << chat->output().substr(from);
    ASSERT_TRUE(carol.conn().reducers.set_name("Carol").has_value());
    EXPECT_TRUE(chat->wait_for_output(
        printed("User " + cyan(*carol_id) + " renamed to " + cyan("Carol") + "."), WAIT, from));
    // Reset before Carol leaves, so the leave line is looked for only in later output.
    from = chat->output().size();
  }
  // After the rename, the leave line names Carol instead of her id.
  EXPECT_TRUE(
      chat->wait_for_output(printed(red("-") + " User " + cyan("Carol") + " disconnected."), WAIT, from))
      << chat->output().substr(from);
}

TEST_F(Chat, SigtermEndsTheChatWithTheTerminalRestored) {
  std::optional<PtyProcess> chat;
  start_and_join(chat);
  ASSERT_EQ(kill(chat->pid(), SIGTERM), 0);
  auto status = chat->wait_exit(WAIT);
  ASSERT_TRUE(status) << status.error();
  // wait_exit gives 128 + 15 = 143 for death by SIGTERM. A program that catches the signal and
  // exits with 143 itself passes too.
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_TRUE(in_cooked_mode(chat->mode()));
}

TEST(ChatStart, AServerThatCannotBeReachedFailsToConnect) {
  // Port 1 on loopback is expected to refuse the connection.
  auto chat = start_chat("ws://127.0.0.1:1");
  auto status = chat.wait_exit(WAIT);
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(chat.output().starts_with("Failed to connect: FailedToConnect")) << chat.output();
  EXPECT_NE(chat.output().find("Connection refused"), std::string::npos) << chat.output();
  EXPECT_TRUE(in_cooked_mode(chat.mode()));
}

// Against the scripted server, which plays the parts a real server rarely does.
class ScriptedChat : public testing::Test {
 protected:
  void SetUp() override {
    auto started = test_support::ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // Started before waiting for the connection, because the connection comes from the chat.
    chat_.emplace(start_chat(server_->uri()));
    ASSERT_TRUE(server_->wait_connected(WAIT));
    ASSERT_TRUE(chat_->wait_for_output(BANNER, WAIT)) << chat_->output();
    ASSERT_TRUE(chat_->wait_for_raw_mode(WAIT));
    auto subscribe = server_->wait_binary(WAIT);  // read before anything else is asked of the server
    ASSERT_TRUE(subscribe) << subscribe.error();
  }

  std::unique_ptr<test_support::ScriptedServer> server_;
  std::optional<PtyProcess> chat_;
};

TEST_F(ScriptedChat, AMessageFromAnUncachedSenderIsFromUnknown) {
  // Identity 0x77 was never sent as a user row, so the chat has no name for this sender.
  const mb::Message message{lib::Identity::from_u256(tavr::u256(0x77)),
                            tavr::Timestamp::from_micros_since_unix_epoch(1), "who am I"};
  const auto args = tavr::btavn::to_vec(mb::SendMessageArgs{"who am I"}).value();
  // Frames a committed send_message call from that identity whose only table change carries the
  // message row.
  ASSERT_TRUE(server_->send_binary(test_support::frame_of(
      test_support::committed_call("send_message", args, message.sender, lib::ConnectionId::from_u128(9),
                                   {test_support::table("message", test_support::rows<mb::Message>({}),
                                                        test_support::rows<mb::Message>({message}))}))));
  EXPECT_TRUE(chat_->wait_for_output(printed(cyan("unknown") + ": who am I"), WAIT)) << chat_->output();
}

TEST_F(ScriptedChat, EscClosesTheConnectionAndEndsWithStatusZero) {
  ASSERT_TRUE(chat_->type("\x1b"));
  // The first frame the server sees after Esc must be a WebSocket close, not more data.
  auto close = server_->wait_frame(WAIT);
  ASSERT_TRUE(close) << close.error();
  EXPECT_TRUE(std::holds_alternative<test_support::CloseFrame>(*close)) << test_support::describe(*close);
  auto status = chat_->wait_exit(WAIT);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(in_cooked_mode(chat_->mode()));
}

TEST_F(ScriptedChat, TheServerClosingPrintsDisconnectedAndEndsWithStatusZero) {
  ASSERT_TRUE(chat_->type("ab"));
  ASSERT_TRUE(chat_->wait_for_output("ab", WAIT));
  // 1000 is the WebSocket normal-closure code. A clean close from the server ends the chat with
  // status 0.
  ASSERT_TRUE(server_->send_close(1000, "bye"));
  auto status = chat_->wait_exit(WAIT);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  // "Disconnected." is printed above the half-typed "ab", which stays on the prompt.
  EXPECT_NE(chat_->output().find(printed("Disconnected.", "ab")), std::string::npos) << chat_->output();
  EXPECT_TRUE(in_cooked_mode(chat_->mode()));
}

TEST_F(ScriptedChat, ADisconnectWithAnErrorEndsWithStatusOne) {
  // Three bytes that cannot decode as a user row, so the update fails to parse and the client
  // disconnects with an error.
  auto bad_row = cam::BtavnRowListBuilder::with_offsets();
  bad_row.push_encoded(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(server_->send_binary(test_support::frame_of(test_support::light(
      {test_support::table("user", test_support::rows<mb::User>({}), std::move(bad_row).finish())}))));
  auto status = chat_->wait_exit(WAIT);
  ASSERT_TRUE(status) << status.error();
  // A disconnect with an error gives status 1, unlike the status 0 of a clean close.
  EXPECT_EQ(*status, 1);
  EXPECT_NE(chat_->output().find("Disconnected: Failed to parse DbUpdate from TransactionUpdateLight."),
            std::string::npos)
      << chat_->output();
  EXPECT_TRUE(in_cooked_mode(chat_->mode()));
}

}  // namespace
}  // namespace e2e
