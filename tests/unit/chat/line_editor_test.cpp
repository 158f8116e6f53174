// The line editor's terminal output and the line it keeps, read back through a pipe.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/line_editor.hpp"

namespace {

// Gives the editor the write end of a pipe and reads what it printed back from the read end.
class LineEditorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_.data()), 0);
    // A non-blocking read end lets written() stop once the pipe is empty instead of waiting for
    // more output.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    editor_ = std::make_unique<chat_client::LineEditor>(fds_[1]);
  }
  void TearDown() override {
    // The editor is destroyed before the descriptor it writes to is closed.
    editor_.reset();
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything written since the last call.
  std::string written() {
    std::string out;
    std::array<char, 4096> buffer;
    ssize_t n;
    // The loop ends when read returns 0 or, on the empty non-blocking pipe, -1.
    while ((n = read(fds_[0], buffer.data(), buffer.size())) > 0)
      out.append(buffer.data(), static_cast<std::size_t>(n));
    return out;
  }
  void type(std::u32string_view text) {
    for (char32_t c : text)
      editor_->append_char(c);
  }

  std::array<int, 2> fds_{};
  std::unique_ptr<chat_client::LineEditor> editor_;
};

// Cursor one cell left, a space, then one cell left again: what a single backspace writes.
const std::string BLANK_LEFT = "\x1b[1D \x1b[1D";

TEST_F(LineEditorTest, TypedCharactersAreEchoedAsUtf8AndTakenAsTheLine) {
  type(U"hé😀");
  // Each code point is echoed as its UTF-8 bytes, here 1, 2 and 4 bytes long.
  EXPECT_EQ(written(), "h\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(editor_->take_line(), "h\xc3\xa9\xf0\x9f\x98\x80");
  // Taking the line writes an erase-line escape and empties the buffer, so a second take gives "".
  EXPECT_EQ(written(), "\x1b[2K");
  EXPECT_EQ(editor_->take_line(), "");
}

TEST_F(LineEditorTest, BackspaceRemovesOneWholeCharacterAndAlwaysBlanksACell) {
  struct Case {
    const char* what;
    std::u32string typed;
    std::string left;
  };
  const std::vector<Case> cases{
      {"an ASCII letter", U"ab", "a"},
      {"a two-byte character", U"a\u00e9", "a"},
      {"a three-byte character", U"a\u20ac", "a"},
      {"a four-byte character", U"a\U0001F600", "a"},
      {"an empty line", U"", ""},
  };
  // All cases share one editor, so each case takes its line and drains the output to leave the
  // next one starting empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    type(c.typed);
    (void)written();
    editor_->remove_last_char();
    // The same erase is written whatever the removed character's byte length, even when the line
    // is already empty.
    EXPECT_EQ(written(), BLANK_LEFT);
    EXPECT_EQ(editor_->take_line(), c.left);
    (void)written();
  }
}

TEST_F(LineEditorTest, AMessageIsPrintedFromColumnOneWithThePromptAndTheTypedLineBelow) {
  editor_->print_message_fn("first");
  // The message starts at column 1 and ends with a newline. The next line then shows the prompt
  // again, followed by whatever was being typed.
  EXPECT_EQ(written(), "\x1b[1Gfirst\n\x1b[1E> ");
  type(U"hel");
  (void)written();
  editor_->print_message_fn("\x1b[38;5;14mBob\x1b[39m: hi");
  EXPECT_EQ(written(), "\x1b[1G\x1b[38;5;14mBob\x1b[39m: hi\n\x1b[1E> hel");
  EXPECT_EQ(editor_->take_line(), "hel");
}

// With descriptor -1 the write fails, and the editor prints the error and exits with code 1.
TEST(LineEditorDeath, AFailedWriteEndsTheProgram) {
  EXPECT_EXIT(
      {
        chat_client::LineEditor editor(-1);
        editor.print_message_fn("lost");
      },
      testing::ExitedWithCode(1), "write: Bad file descriptor");
}

}  // namespace
