/*
 * Tests the key decoder, which turns raw terminal input bytes into key events. A table pairs byte
 * strings with the events they must produce: text and invalid UTF-8, control bytes, Esc and Alt,
 * CSI and SS3 keys with modifiers, and unknown or broken sequences. The table is run once whole
 * and again split at every read boundary. The decoder is used by calling feed with bytes, then
 * next until it returns nothing. While pending_escape is true, the caller may call flush_escape to
 * end the escape wait. The tests at the end drive that wait step by step.
 */
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/terminal/key_decoder.hpp"

namespace chat_client::terminal {
// Readable failure messages.
void PrintTo(const KeyEvent& e, std::ostream* os) {
  *os << "{code " << static_cast<int>(e.code) << ", ch U+" << std::hex << static_cast<std::uint32_t>(e.ch)
      << std::dec << ", f " << int{e.f} << (e.modifiers.shift ? " shift" : "")
      << (e.modifiers.ctrl ? " ctrl" : "") << (e.modifiers.alt ? " alt" : "") << "}";
}
}  // namespace chat_client::terminal

namespace {

using chat_client::terminal::KeyCode;
using chat_client::terminal::KeyDecoder;
using chat_client::terminal::KeyEvent;
using chat_client::terminal::Modifiers;
using Events = std::vector<KeyEvent>;

// Single-modifier values, used to keep the case table short.
constexpr Modifiers SHIFT{.shift = true};
constexpr Modifiers CTRL{.ctrl = true};
constexpr Modifiers ALT{.alt = true};

// key, ch and fn build the three kinds of event and leave every field not named at its default.
KeyEvent key(KeyCode code, Modifiers m = {}) {
  return KeyEvent{.code = code, .modifiers = m};
}
KeyEvent ch(char32_t c, Modifiers m = {}) {
  return KeyEvent{.code = KeyCode::Char, .ch = c, .modifiers = m};
}
KeyEvent fn(std::uint8_t n, Modifiers m = {}) {
  return KeyEvent{.code = KeyCode::F, .f = n, .modifiers = m};
}
// A Null event is what the decoder emits for bytes it drops: bad UTF-8 bytes and unrecognised or
// overlong sequences.
const KeyEvent NUL = key(KeyCode::Null);
const KeyEvent ESC = key(KeyCode::Esc);

// Drains all events that the bytes fed so far can produce.
void drain(KeyDecoder& decoder, Events& out) {
  while (auto event = decoder.next())
    out.push_back(*event);
}

// Feeds the chunks as separate reads, then lets the escape wait run out at the end.
Events decode(const std::vector<std::string>& chunks) {
  // A fresh decoder for each call, so no state carries between cases.
  KeyDecoder decoder;
  Events out;
  for (const auto& chunk : chunks) {
    decoder.feed(chunk);
    drain(decoder, out);
  }
  // This loops because flushing can leave buffered bytes that start a new escape. For example,
  // "\x1b\x1b[" fed byte by byte flushes the first ESC and then waits again on the second.
  while (decoder.pending_escape()) {
    if (auto event = decoder.flush_escape()) out.push_back(*event);
    drain(decoder, out);
  }
  return out;
}

struct Case {
  std::string bytes;
  Events expected;
};

// Forty parameter digits after ESC [ is more than the decoder keeps. The cases below show it
// reported as one Null and the rest skipped through the final byte.
const std::string LONG_CSI = "\x1b[" + std::string(40, '1');

// Each case must decode the same whether fed whole, byte by byte or in two parts, so every
// expected list also describes the decoder's buffering across reads.
const Case CASES[] = {
    // Text
    {"aZ ~", {ch('a'), ch('Z'), ch(' '), ch('~')}},
    {"caf\xc3\xa9", {ch('c'), ch('a'), ch('f'), ch(U'\u00e9')}},
    {"\xe2\x82\xac", {ch(U'\u20ac')}},
    {"\xf0\x9f\x98\x80", {ch(U'\U0001F600')}},
    {"\xf4\x8f\xbf\xbf", {ch(U'\U0010FFFF')}},
    // Invalid UTF-8: Null for the bad bytes, then the text after them
    {"\x80z", {NUL, ch('z')}},
    {"\xff\xfez", {NUL, NUL, ch('z')}},
    {"\xc0\xafz", {NUL, NUL, ch('z')}},                    // overlong
    {"\xe0\x80\xafz", {NUL, NUL, NUL, ch('z')}},           // overlong
    {"\xed\xa0\x80z", {NUL, NUL, NUL, ch('z')}},           // surrogate
    {"\xf4\x90\x80\x80z", {NUL, NUL, NUL, NUL, ch('z')}},  // above U+10FFFF
    {"\xe2\x82z", {NUL, ch('z')}},                         // cut short by a valid character
    {"\xc3\xc3\xa9", {NUL, ch(U'\u00e9')}},
    {"\xe2\x82\x1b[A", {NUL, key(KeyCode::Up)}},
    // Control bytes
    {"\x7f\x08", {key(KeyCode::Backspace), key(KeyCode::Backspace)}},
    {"\r\n", {key(KeyCode::Enter), key(KeyCode::Enter)}},
    {"\t", {key(KeyCode::Tab)}},
    {"\x03\x01\x1a", {ch('c', CTRL), ch('a', CTRL), ch('z', CTRL)}},
    {"\x13\x11", {ch('s', CTRL), ch('q', CTRL)}},
    {std::string("\0", 1), {ch(' ', CTRL)}},
    {"\x1c\x1f", {ch('4', CTRL), ch('7', CTRL)}},
    // Esc and Alt
    {"\x1b", {ESC}},
    {"\x1b\x1b", {ESC, ESC}},
    {"\x1b\x1b[A", {ESC, key(KeyCode::Up)}},
    {"\x1bx", {ch('x', ALT)}},
    {"\x1b\xc3\xa9", {ch(U'\u00e9', ALT)}},
    {"\x1b\x7f", {key(KeyCode::Backspace, ALT)}},
    {"\x1b\r", {key(KeyCode::Enter, ALT)}},
    {"\x1b\x03", {ch('c', Modifiers{.ctrl = true, .alt = true})}},
    {"\x1b\x80z", {ESC, NUL, ch('z')}},
    {"\x1b[", {ch('[', ALT)}},
    {"\x1bO", {ch('O', ALT)}},
    {"a\x1b[", {ch('a'), ch('[', ALT)}},
    // CSI keys
    {"\x1b[A\x1b[B\x1b[C\x1b[D",
     {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
    {"\x1b[H\x1b[F\x1b[Z", {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::BackTab)}},
    {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~",
     {key(KeyCode::Home), key(KeyCode::Home), key(KeyCode::End), key(KeyCode::End)}},
    {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
     {key(KeyCode::Insert), key(KeyCode::Delete), key(KeyCode::PageUp), key(KeyCode::PageDown)}},
    {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~", {fn(1), fn(5), fn(6), fn(10), fn(11), fn(12)}},
    {"\x1b[16~\x1b[22~\x1b[25~\x1b[0~", {NUL, NUL, NUL, NUL}},
    // Modifier parameter
    {"\x1b[1;2A", {key(KeyCode::Up, SHIFT)}},
    {"\x1b[1;3B", {key(KeyCode::Down, ALT)}},
    {"\x1b[1;4C", {key(KeyCode::Right, Modifiers{.shift = true, .alt = true})}},
    {"\x1b[1;5D", {key(KeyCode::Left, CTRL)}},
    {"\x1b[1;6H", {key(KeyCode::Home, Modifiers{.shift = true, .ctrl = true})}},
    {"\x1b[1;7F", {key(KeyCode::End, Modifiers{.ctrl = true, .alt = true})}},
    {"\x1b[1;8A", {key(KeyCode::Up, Modifiers{.shift = true, .ctrl = true, .alt = true})}},
    {"\x1b[3;5~\x1b[15;2~", {key(KeyCode::Delete, CTRL), fn(5, SHIFT)}},
    {"\x1b[1;2P\x1b[1;5S", {fn(1, SHIFT), fn(4, CTRL)}},
    // Other complete sequences are swallowed whole
    {"\x1b[200~x", {NUL, ch('x')}},
    {"\x1b[?1;2c", {NUL}},
    {"\x1b[2 q", {NUL}},
    {"\x1b[I\x1b[1;5X\x1b[2;5A\x1b[1;2;3A", {NUL, NUL, NUL, NUL}},
    {"\x1b[1:5A", {NUL}},
    // Broken off by a byte that cannot continue it, which then counts on its own
    {"\x1b[1\x1b[A", {NUL, key(KeyCode::Up)}},
    {"\x1b[\x03", {ch('[', ALT), ch('c', CTRL)}},
    // Overlong: dropped up to and including its final byte
    {LONG_CSI + "~a", {NUL, ch('a')}},
    {LONG_CSI + "\r", {NUL, key(KeyCode::Enter)}},
    // SS3
    {"\x1bOA\x1bOB\x1bOC\x1bOD",
     {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
    {"\x1bOH\x1bOF\x1bOP\x1bOS", {key(KeyCode::Home), key(KeyCode::End), fn(1), fn(4)}},
    {"\x1bOx", {NUL}},
    {"\x1bO\r", {ch('O', ALT), key(KeyCode::Enter)}},
    // Unfinished when the wait ends
    {"\x1b[1", {NUL}},
    {"\x1b[1;5", {NUL}},
    // Mixed
    {"ab\x1b[Ac\x1b", {ch('a'), ch('b'), key(KeyCode::Up), ch('c'), ESC}},
};

// Splits the input into one-byte chunks, so each multi-byte character and sequence has to be
// rebuilt across feed calls.
std::vector<std::string> one_byte_each(const std::string& bytes) {
  std::vector<std::string> chunks;
  for (char b : bytes)
    chunks.emplace_back(1, b);
  return chunks;
}

TEST(KeyDecoder, DecodesWholeInput) {
  for (const auto& c : CASES)
    EXPECT_EQ(decode({c.bytes}), c.expected) << testing::PrintToString(c.bytes);
}

// Read boundaries must not change the result. A partial UTF-8 character or escape sequence has to
// be held until later bytes arrive.
TEST(KeyDecoder, DecodesTheSameWhateverTheReadBoundaries) {
  for (const auto& c : CASES) {
    EXPECT_EQ(decode(one_byte_each(c.bytes)), c.expected)
        << "byte by byte: " << testing::PrintToString(c.bytes);
    // Tries every two-part split. A 3-byte input such as "\x1b[A" is tried as 1+2 and 2+1.
    for (std::size_t split = 1; split < c.bytes.size(); ++split) {
      EXPECT_EQ(decode({c.bytes.substr(0, split), c.bytes.substr(split)}), c.expected)
          << "split at " << split << ": " << testing::PrintToString(c.bytes);
    }
  }
}

// Shows the caller's side of the escape wait. Unfinished input yields nothing and sets
// pending_escape, and later bytes either complete the sequence or, after a flush, count as plain
// keys.
TEST(KeyDecoder, WaitsForTheRestOfAnEscapeSequence) {
  KeyDecoder decoder;
  EXPECT_FALSE(decoder.pending_escape());
  EXPECT_EQ(decoder.flush_escape(), std::nullopt);

  decoder.feed("\x1b[1");
  EXPECT_EQ(decoder.next(), std::nullopt);
  EXPECT_TRUE(decoder.pending_escape());
  decoder.feed(";5C");
  EXPECT_EQ(decoder.next(), key(KeyCode::Right, CTRL));
  EXPECT_FALSE(decoder.pending_escape());

  // The wait ran out: what follows no longer belongs to the sequence.
  decoder.feed("\x1b");
  EXPECT_EQ(decoder.next(), std::nullopt);
  EXPECT_TRUE(decoder.pending_escape());
  EXPECT_EQ(decoder.flush_escape(), ESC);
  EXPECT_FALSE(decoder.pending_escape());
  decoder.feed("[A");
  // After the flush, "[" and "A" are ordinary characters and no longer an Up arrow.
  EXPECT_EQ(decoder.next(), ch('['));
  EXPECT_EQ(decoder.next(), ch('A'));
  EXPECT_EQ(decoder.next(), std::nullopt);
}

// A partial UTF-8 character waits for more bytes but does not set pending_escape, so flush_escape
// has nothing to settle.
TEST(KeyDecoder, IncompleteCharacterWaitsWithoutEscapeTimeout) {
  KeyDecoder decoder;
  decoder.feed("\xe2\x82");
  EXPECT_EQ(decoder.next(), std::nullopt);
  EXPECT_FALSE(decoder.pending_escape());
  EXPECT_EQ(decoder.flush_escape(), std::nullopt);
  decoder.feed("\xac");
  EXPECT_EQ(decoder.next(), ch(U'\u20ac'));

  // After an ESC, the wait settles only the ESC; the started character still completes.
  decoder.feed("\x1b\xc3");
  EXPECT_EQ(decoder.next(), std::nullopt);
  ASSERT_TRUE(decoder.pending_escape());
  EXPECT_EQ(decoder.flush_escape(), ESC);
  decoder.feed("\xa9");
  EXPECT_EQ(decoder.next(), ch(U'\u00e9'));
}

// An overlong sequence gives one Null right away. The decoder then skips further parameter bytes
// while the wait lasts, and a flush ends the skipping.
TEST(KeyDecoder, OverlongSequenceIsDroppedUntilTheWaitEnds) {
  KeyDecoder decoder;
  decoder.feed(LONG_CSI);
  EXPECT_EQ(decoder.next(), NUL);
  EXPECT_EQ(decoder.next(), std::nullopt);
  // Its remaining bytes are still expected, so the reader keeps waiting for them...
  EXPECT_TRUE(decoder.pending_escape());
  decoder.feed("123");
  // "123" is still taken as part of the dropped sequence.
  EXPECT_EQ(decoder.next(), std::nullopt);
  // ...but not for good: after the wait, keys count again.
  EXPECT_EQ(decoder.flush_escape(), std::nullopt);
  EXPECT_FALSE(decoder.pending_escape());
  decoder.feed("1~");
  EXPECT_EQ(decoder.next(), ch('1'));
  EXPECT_EQ(decoder.next(), ch('~'));
}

}  // namespace
