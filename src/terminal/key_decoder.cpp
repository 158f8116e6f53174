/*
 * Decodes terminal input bytes into key events, a few at a time. KeyDecoder keeps a buffer and a
 * start offset; `next` hands the undecoded tail to `decode`. That function goes on to CSI, SS3 or
 * Alt-prefixed decoding when the tail starts with ESC, and otherwise to control bytes and UTF-8.
 * Each step returns the bytes used and the event, or nothing when more bytes could still change
 * the result. `flush_escape` decodes again with `flushing` set, so an unfinished escape is settled
 * as it stands, and an overlong CSI sets a flag that makes `next` drop the rest of it.
 */
#include "src/terminal/key_decoder.hpp"

#include <array>
#include <cstdint>

namespace chat_client::terminal {

namespace {

constexpr unsigned char ESC = 0x1b;
// Real keys send far shorter sequences; the cap keeps a broken one from growing the buffer.
constexpr std::size_t MAX_SEQUENCE = 32;

struct Decoded {
  std::size_t length;  // bytes the event used
  KeyEvent event;
  bool skip_rest = false;  // an overlong control sequence whose remaining bytes are to be dropped
};
// Empty while the bytes so far are the start of something longer.
using Step = std::optional<Decoded>;

unsigned byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// ECMA-48 byte classes in a control sequence: parameter bytes 0x30 to 0x3F, then intermediate
// bytes 0x20 to 0x2F, then one final byte 0x40 to 0x7E.
bool is_parameter(unsigned b) {
  return b >= 0x30 && b <= 0x3f;
}
bool is_intermediate(unsigned b) {
  return b >= 0x20 && b <= 0x2f;
}
bool is_final(unsigned b) {
  return b >= 0x40 && b <= 0x7e;
}

KeyEvent key(KeyCode code, Modifiers modifiers = {}) {
  return KeyEvent{.code = code, .modifiers = modifiers};
}
KeyEvent character(char32_t ch, Modifiers modifiers = {}) {
  return KeyEvent{.code = KeyCode::Char, .ch = ch, .modifiers = modifiers};
}
KeyEvent function_key(unsigned n, Modifiers modifiers = {}) {
  return KeyEvent{.code = KeyCode::F, .f = static_cast<std::uint8_t>(n), .modifiers = modifiers};
}

constexpr Modifiers CTRL{.ctrl = true};
constexpr Modifiers ALT{.alt = true};

// Invalid input yields Null for the longest prefix that could have started a character, so the byte
// that broke it is decoded afresh.
Step decode_utf8(std::string_view s) {
  const unsigned lead = byte_at(s, 0);
  std::size_t length;
  char32_t code_point;
  // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // Continuation bytes, the leads 0xC0 and 0xC1, and 0xF5 and up never start a valid character,
    // so this one byte becomes Null on its own.
    return Decoded{1, key(KeyCode::Null)};
  }
  // Example: C3 A9 gives lead 0xC3, length 2 and start value 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  for (std::size_t i = 1; i < length; ++i) {
    // The input ends inside the character, so wait for more bytes.
    if (i == s.size()) return std::nullopt;
    const unsigned b = byte_at(s, i);
    // Null covers the lead and the valid bytes before `i`; for example E0 80 fails at i = 1
    // because 0x80 < 0xA0, and the 0x80 is decoded next.
    if (b < low || b > high) return Decoded{i, key(KeyCode::Null)};
    code_point = code_point << 6 | (b & 0x3f);
    // Only the second byte has a narrowed range; every later byte takes the full continuation
    // range.
    low = 0x80;
    high = 0xbf;
  }
  return Decoded{length, character(code_point)};
}

// Anything that does not start with ESC.
Step decode_plain(std::string_view s) {
  const unsigned b = byte_at(s, 0);
  switch (b) {
    case 0x7f:
    case 0x08:
      return Decoded{1, key(KeyCode::Backspace)};
    case 0x0d:
    case 0x0a:
      return Decoded{1, key(KeyCode::Enter)};
    case 0x09:
      return Decoded{1, key(KeyCode::Tab)};
    case 0x00:
      return Decoded{1, character(U' ', CTRL)};
    default:
      break;
  }
  // Ctrl with a letter sends 0x01 to 0x1A: 0x03 gives Ctrl+'a' + 2 = Ctrl+'c'. The cases above
  // have already taken 0x08, 0x09, 0x0A and 0x0D.
  if (b <= 0x1a) return Decoded{1, character(U'a' + b - 1, CTRL)};
  // 0x1C to 0x1F map to Ctrl+'4' to Ctrl+'7': 0x1F gives '4' + 3 = '7'.
  if (b >= 0x1c && b <= 0x1f) return Decoded{1, character(U'4' + b - 0x1c, CTRL)};
  if (b < 0x80) return Decoded{1, character(b)};
  // Bytes 0x80 and up start a multi-byte UTF-8 character or are invalid.
  return decode_utf8(s);
}

// xterm's modifier parameter: 1 + a bit set of shift (1), alt (2) and ctrl (4).
Modifiers modifiers_from(unsigned parameter) {
  // 0 means no modifier was sent. Example: 5 gives bits 4, ctrl only; 3 gives bits 2, alt only.
  if (parameter < 2) return {};
  const unsigned bits = parameter - 1;
  return Modifiers{.shift = (bits & 1) != 0, .ctrl = (bits & 4) != 0, .alt = (bits & 2) != 0};
}

struct CsiParameters {
  unsigned key = 0;       // 0 when absent
  unsigned modifier = 0;  // 0 when absent
};

// Keys send at most two plain numbers, "key;modifier".
std::optional<CsiParameters> parse_parameters(std::string_view text) {
  std::array<unsigned, 2> values{};
  std::size_t index = 0;
  for (char c : text) {
    if (c == ';') {
      // A third number fits no key that this decoder knows.
      if (++index == values.size()) return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // The check comes before the multiply, so a value never grows past 1000 * 10 + 9 = 10009.
    if (values[index] > 1000) return std::nullopt;  // no key uses such numbers; also no overflow
    values[index] = values[index] * 10 + static_cast<unsigned>(c - '0');
  }
  // Empty fields stay 0, so "" and ";5" both give key 0.
  return CsiParameters{values[0], values[1]};
}

std::optional<KeyEvent> letter_key(unsigned final_byte, Modifiers modifiers) {
  switch (final_byte) {
    case 'A':
      return key(KeyCode::Up, modifiers);
    case 'B':
      return key(KeyCode::Down, modifiers);
    case 'C':
      return key(KeyCode::Right, modifiers);
    case 'D':
      return key(KeyCode::Left, modifiers);
    case 'H':
      return key(KeyCode::Home, modifiers);
    case 'F':
      return key(KeyCode::End, modifiers);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // Finals P, Q, R and S are F1 to F4: 'R' gives 'R' - 'P' + 1 = 3.
      return function_key(final_byte - 'P' + 1, modifiers);
    default:
      return std::nullopt;
  }
}

std::optional<KeyEvent> tilde_key(unsigned number, Modifiers modifiers) {
  switch (number) {
    case 1:
    case 7:
      return key(KeyCode::Home, modifiers);
    case 2:
      return key(KeyCode::Insert, modifiers);
    case 3:
      return key(KeyCode::Delete, modifiers);
    case 4:
    case 8:
      return key(KeyCode::End, modifiers);
    case 5:
      return key(KeyCode::PageUp, modifiers);
    case 6:
      return key(KeyCode::PageDown, modifiers);
    default:
      break;
  }
  // The numbers for F keys skip 16 and 22: 11 to 15 are F1 to F5, 17 to 21 are F6 to F10, and 23
  // and 24 are F11 and F12. For example, 19 gives 19 - 11 = F8.
  if (number >= 11 && number <= 15) return function_key(number - 10, modifiers);
  if (number >= 17 && number <= 21) return function_key(number - 11, modifiers);
  if (number == 23 || number == 24) return function_key(number - 12, modifiers);
  return std::nullopt;
}

KeyEvent csi_key(std::string_view parameters, std::string_view intermediates, unsigned final_byte) {
  const auto parsed = parse_parameters(parameters);
  // Parameters that do not parse, or any intermediate byte, still make a complete sequence; it is
  // used up whole as Null.
  if (!parsed || !intermediates.empty()) return key(KeyCode::Null);
  const Modifiers modifiers = modifiers_from(parsed->modifier);
  std::optional<KeyEvent> event;
  if (final_byte == '~') {
    event = tilde_key(parsed->key, modifiers);
  } else if (parsed->key <= 1) {  // "1;5C": the 1 only holds the place of the modifier
    event = final_byte == 'Z' ? key(KeyCode::BackTab, modifiers) : letter_key(final_byte, modifiers);
  }
  // A key number above 1 with a letter final, an unknown final or an unknown number each end as
  // Null.
  return event.value_or(key(KeyCode::Null));
}

// `s` starts with ESC '['.
Step decode_csi(std::string_view s, bool flushing) {
  // Scans parameter bytes, then intermediate bytes, from just after ESC '['; both scans stop at
  // MAX_SEQUENCE.
  std::size_t i = 2;
  while (i < s.size() && i < MAX_SEQUENCE && is_parameter(byte_at(s, i)))
    ++i;
  const std::size_t parameters_end = i;
  while (i < s.size() && i < MAX_SEQUENCE && is_intermediate(byte_at(s, i)))
    ++i;
  // 32 bytes without a final byte: these become one Null, and skip_rest makes `next` drop the rest
  // up to its final byte.
  if (i == MAX_SEQUENCE) return Decoded{i, key(KeyCode::Null), true};
  if (i == s.size()) {
    // The sequence may still go on, so wait for more bytes.
    if (!flushing) return std::nullopt;
    // Once the wait is over, a bare ESC '[' reads as Alt+'['; with parameters already read, all of
    // it becomes Null.
    return i == 2 ? Decoded{2, character(U'[', ALT)} : Decoded{i, key(KeyCode::Null)};
  }
  const unsigned final_byte = byte_at(s, i);
  // A byte that cannot continue the sequence ends it unfinished, and is decoded on its own.
  if (!is_final(final_byte)) {
    return i == 2 ? Decoded{2, character(U'[', ALT)} : Decoded{i, key(KeyCode::Null)};
  }
  // Example: ESC [ 1 ; 5 C gives parameters "1;5", no intermediates and final 'C', so Ctrl+Right
  // over i + 1 = 6 bytes.
  return Decoded{i + 1, csi_key(s.substr(2, parameters_end - 2), s.substr(parameters_end, i - parameters_end),
                                final_byte)};
}

// `s` starts with ESC 'O'.
Step decode_ss3(std::string_view s, bool flushing) {
  // ESC 'O' alone waits for more bytes, or becomes Alt+'O' once flushing.
  if (s.size() == 2) return flushing ? Step{Decoded{2, character(U'O', ALT)}} : std::nullopt;
  const unsigned b = byte_at(s, 2);
  // A third byte that is not a final byte makes ESC 'O' an Alt+'O', and that byte is decoded next.
  if (!is_final(b)) return Decoded{2, character(U'O', ALT)};
  // The finals are read as in CSI but without modifiers: ESC O P gives F1.
  return Decoded{3, letter_key(b, {}).value_or(key(KeyCode::Null))};
}

Step decode_escape(std::string_view s, bool flushing) {
  if (s.size() == 1) return flushing ? Step{Decoded{1, key(KeyCode::Esc)}} : std::nullopt;
  const unsigned b = byte_at(s, 1);
  // ESC ESC: the first ESC is Esc on its own, and the second starts a new sequence.
  if (b == ESC) return Decoded{1, key(KeyCode::Esc)};
  if (b == '[') return decode_csi(s, flushing);
  if (b == 'O') return decode_ss3(s, flushing);
  Step with_alt = decode_plain(s.substr(1));
  // The ESC stands alone before bytes that are no character, or still incomplete when the wait ends.
  if (!with_alt) return flushing ? Step{Decoded{1, key(KeyCode::Esc)}} : std::nullopt;
  if (with_alt->event.code == KeyCode::Null) return Decoded{1, key(KeyCode::Esc)};
  // Otherwise ESC and a character are that key with Alt: ESC 'x' is Alt+'x' over 2 bytes, and ESC
  // 0x03 is Ctrl+Alt+'c'.
  with_alt->length += 1;
  with_alt->event.modifiers.alt = true;
  return with_alt;
}

Step decode(std::string_view s, bool flushing) {
  return byte_at(s, 0) == ESC ? decode_escape(s, flushing) : decode_plain(s);
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
  // Decoded bytes are dropped before appending, so the buffer holds only what `next` has not used
  // yet.
  buffer_.erase(0, start_);
  start_ = 0;
  buffer_.append(bytes);
}

void KeyDecoder::feed(std::span<const std::byte> bytes) {
  feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<KeyEvent> KeyDecoder::next() {
  // Drops the parameter and intermediate bytes of an overlong sequence. A final byte ends it and
  // is dropped too; any other byte ends it and is kept for decoding. If the buffer runs out first,
  // skipping goes on after the next feed.
  while (skipping_sequence_ && start_ < buffer_.size()) {
    const unsigned b = byte_at(buffer_, start_);
    if (is_parameter(b) || is_intermediate(b)) {
      ++start_;
    } else {
      if (is_final(b)) ++start_;
      skipping_sequence_ = false;
    }
  }
  if (start_ == buffer_.size()) return std::nullopt;
  const Step step = decode(std::string_view(buffer_).substr(start_), false);
  // An unfinished sequence stays in the buffer, and `pending_escape` then reports it.
  if (!step) return std::nullopt;
  start_ += step->length;
  skipping_sequence_ = step->skip_rest;
  return step->event;
}

bool KeyDecoder::pending_escape() const {
  // A skip still waiting for its final byte counts as pending, so the caller waits and then ends
  // it through `flush_escape`.
  if (skipping_sequence_) return true;
  if (start_ == buffer_.size() || byte_at(buffer_, start_) != ESC) return false;
  // Pending only when the ESC at the start decodes to nothing without flushing.
  return !decode(std::string_view(buffer_).substr(start_), false).has_value();
}

std::optional<KeyEvent> KeyDecoder::flush_escape() {
  if (!pending_escape()) return std::nullopt;
  // Ends the skip of an overlong sequence without an event, since its Null was already returned.
  if (skipping_sequence_) {
    skipping_sequence_ = false;
    return std::nullopt;
  }
  // With `flushing` set, every path of decode_escape returns an event, so dereferencing `step`
  // here is sound.
  const Step step = decode(std::string_view(buffer_).substr(start_), true);
  start_ += step->length;
  return step->event;
}

}  // namespace chat_client::terminal
