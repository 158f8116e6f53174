/*
 * Tests the tavr btavn binary format through small demo types. TAVR_PRODUCT registers a struct's
 * fields for in-order encoding, TAVR_SUM names a variant's alternatives, TAVR_ENUM names an enum's
 * values, and to_vec and from_bytes convert to and from bytes. Integers and counts are
 * little-endian, strings and lists carry a u32 count, and sums write a one-byte tag before the
 * payload. Optionals use tag 0 when present and tag 1 when absent. ShortProducts swaps in a field
 * reader that runs out early, to test the missing-field error.
 */
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../hex_bytes.hpp"
#include "tavr/btavn.hpp"

namespace demo {

struct SetNameArgs {
  std::string name;
  friend bool operator==(const SetNameArgs&, const SetNameArgs&) = default;
};
TAVR_PRODUCT(SetNameArgs, name)

struct Pair {
  std::uint16_t a;
  std::optional<std::string> b;
  friend bool operator==(const Pair&, const Pair&) = default;
};
TAVR_PRODUCT(Pair, a, b)

struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
TAVR_PRODUCT(Nothing)

struct Shape : std::variant<Pair, std::string, Nothing> {
  // One name per alternative, in order; variant_names returns them.
  TAVR_SUM(Shape, "Pair", "Text", "Empty");
};

// Two variants with the same payload type stay apart by tag.
struct Twice : std::variant<std::uint8_t, std::uint8_t> {
  TAVR_SUM(Twice, "First", "Second");
};

// Encoded as a one-byte tag equal to the enumerator's position, so Blue is 02.
enum class Colour : std::uint8_t { Red, Green, Blue };
TAVR_ENUM(Colour, Red, Green, Blue)

struct Nested {
  std::vector<Shape> shapes;
  // boxed and shared encode as the pointee alone, with no presence byte, as the golden bytes below
  // show.
  std::unique_ptr<Pair> boxed;
  std::shared_ptr<const std::string> shared;
  Colour colour;
  std::vector<std::uint32_t> numbers;
};
TAVR_PRODUCT(Nested, shapes, boxed, shared, colour, numbers)

}  // namespace demo

namespace {

using tavr::btavn::from_bytes;
using tavr::btavn::to_vec;

// Returns the error's display text, or "decoded" on success, so failures compare as strings.
template <class T>
std::string decode_error_text(std::string_view hex) {
  auto r = from_bytes<T>(hex_bytes(hex));
  return r ? std::string("decoded") : fmt::to_string(r.error());
}

// Pair{7,"hi"} encodes as 07 00 for the u16, tag 00 for a present b, a u32 length of 2, then the
// two bytes. The minimum size of 3 is the u16 plus the single tag byte of an absent b.
TEST(Framework, RecordsEncodeTheirFieldsInOrder) {
  EXPECT_EQ(to_vec(demo::Pair{7, "hi"}).value(), hex_bytes("07 00  00 02 00 00 00 68 69"));
  EXPECT_EQ(to_vec(demo::Pair{7, std::nullopt}).value(), hex_bytes("07 00  01"));
  EXPECT_EQ(to_vec(demo::Nothing{}).value(), hex_bytes(""));
  EXPECT_EQ(from_bytes<demo::Pair>(hex_bytes("07 00 00 02 00 00 00 68 69")).value(), (demo::Pair{7, "hi"}));
  EXPECT_EQ(tavr::field_names<demo::Pair>(), (std::array<std::string_view, 2>{"a", "b"}));
  EXPECT_EQ(tavr::min_encoded_size<demo::Pair>(), 3u);
}

// Nothing has an empty payload, so its Shape encoding is the tag 02 alone.
TEST(Framework, SumsEncodeTagThenPayload) {
  EXPECT_EQ(to_vec(demo::Shape{demo::Pair{1, std::nullopt}}).value(), hex_bytes("00  01 00 01"));
  EXPECT_EQ(to_vec(demo::Shape{std::string("x")}).value(), hex_bytes("01  01 00 00 00 78"));
  EXPECT_EQ(to_vec(demo::Shape{demo::Nothing{}}).value(), hex_bytes("02"));
  // Both alternatives hold a u8, yet index 1 encodes as tag 01 and decodes back to index 1.
  EXPECT_EQ(to_vec(demo::Twice{std::in_place_index<1>, std::uint8_t{9}}).value(), hex_bytes("01 09"));
  EXPECT_EQ(to_vec(demo::Colour::Blue).value(), hex_bytes("02"));

  auto twice = from_bytes<demo::Twice>(hex_bytes("01 09")).value();
  EXPECT_EQ(twice.index(), 1u);
  EXPECT_EQ(std::get<1>(twice), 9);
  EXPECT_EQ(from_bytes<demo::Colour>(hex_bytes("01")).value(), demo::Colour::Green);
  EXPECT_EQ(tavr::variant_names<demo::Colour>(), (std::array<std::string_view, 3>{"Red", "Green", "Blue"}));
  EXPECT_EQ(tavr::variant_names<demo::Shape>(), (std::array<std::string_view, 3>{"Pair", "Text", "Empty"}));
}

// For std::optional the sum name is "option". In the list case the bytes read as count 1, Shape
// tag 00 for Pair, u16 1, then option tag 05, so the error comes from the inner optional.
TEST(Framework, UnknownTagsNameTheirSum) {
  EXPECT_EQ(decode_error_text<demo::Shape>("03"), "unknown tag 0x3 for sum type Shape");
  EXPECT_EQ(decode_error_text<demo::Colour>("ff"), "unknown tag 0xff for sum type Colour");
  EXPECT_EQ(decode_error_text<std::optional<demo::Pair>>("02"), "unknown tag 0x2 for sum type option");
  // A failure deep inside is passed up unchanged.
  EXPECT_EQ(decode_error_text<std::vector<demo::Shape>>("01 00 00 00  00 01 00 05"),
            "unknown tag 0x5 for sum type option");
}

TEST(Framework, NestedValuesRoundTrip) {
  demo::Nested value{{demo::Shape{std::string("a")}, demo::Shape{demo::Nothing{}}},
                     std::make_unique<demo::Pair>(demo::Pair{3, "z"}),
                     std::make_shared<const std::string>("s"),
                     demo::Colour::Green,
                     {1, 2, 3}};
  const auto golden = hex_bytes(
      "02 00 00 00  01 01 00 00 00 61  02"  // shapes
      "03 00  00 01 00 00 00 7a"            // boxed
      "01 00 00 00 73"                      // shared
      "01"                                  // colour
      "03 00 00 00  01 00 00 00 02 00 00 00 03 00 00 00");
  ASSERT_EQ(to_vec(value).value(), golden);
  auto back = from_bytes<demo::Nested>(golden).value();
  ASSERT_EQ(back.shapes.size(), 2u);
  // shapes[0] was built from a string, which is alternative 1, Text.
  EXPECT_EQ(std::get<1>(back.shapes[0]), "a");
  EXPECT_EQ(*back.boxed, (demo::Pair{3, "z"}));
  EXPECT_EQ(*back.shared, "s");
  EXPECT_EQ(back.colour, demo::Colour::Green);
  EXPECT_EQ(back.numbers, (std::vector<std::uint32_t>{1, 2, 3}));
}

// A u8 vector and Bytes both encode as a u32 count followed by the raw bytes. u16 elements take
// two bytes each, so that output differs.
TEST(Framework, ListOfU8AndByteStringEncodeAlike) {
  const std::vector<std::uint8_t> list{1, 2, 3};
  const std::vector<std::uint16_t> wide{1, 2, 3};
  EXPECT_EQ(to_vec(list).value(), to_vec(support::Bytes::copy_from(list)).value());
  EXPECT_NE(to_vec(list).value(), to_vec(wide).value());
}

// The element's own error is returned, with no list position added.
TEST(Framework, AListFailsWithItsFailingElement) {
  // Third element has a bad bool.
  EXPECT_EQ(decode_error_text<std::vector<bool>>("03 00 00 00 01 00 07"),
            "byte 7 not valid as `bool` (must be 0 or 1)");
}

TEST(Framework, AnnouncedCountDoesNotDriveAllocation) {
  // Four billion strings announced, eight bytes present: ends in BufferLength, not in an allocation failure.
  EXPECT_EQ(decode_error_text<std::vector<std::string>>("ff ff ff ff  01 00 00 00 61 00 00"),
            "data too short for u32: Expected 4, given 2");
  // No elements follow the huge count, so the first Pair fails on its u16 field.
  EXPECT_EQ(decode_error_text<std::vector<demo::Pair>>("ff ff ff ff"),
            "data too short for u16: Expected 2, given 0");
  // For a u8 list, the whole announced length of 4294967295 is checked against the single
  // remaining byte before anything is read.
  EXPECT_EQ(decode_error_text<std::vector<std::uint8_t>>("ff ff ff ff 00"),
            "data too short for [u8]: Expected 4294967295, given 1");
  // Number lists are read as one block but fail where the element-by-element read would.
  EXPECT_EQ(decode_error_text<std::vector<std::uint64_t>>("03 00 00 00  " + std::string(40, '1')),
            "data too short for u64: Expected 8, given 4");
  // Above, 40 hex characters make 20 bytes, so two of the three u64 values are read and 4 bytes
  // remain for the third. Here 1.0f takes 4 bytes and only 1 is left for the second float,
  // reported as a u32 read.
  EXPECT_EQ(decode_error_text<std::vector<float>>("02 00 00 00  00 00 80 3f  00"),
            "data too short for u32: Expected 4, given 1");
  // Count ff ff ff ff with one byte present: the first i16 needs 2 bytes and finds 1.
  EXPECT_EQ(decode_error_text<std::vector<std::int16_t>>("ff ff ff ff  01"),
            "data too short for i16: Expected 2, given 1");
  // Little-endian IEEE bits: 00 00 80 3f is 1.0f and 00 00 00 c0 is -2.0f.
  EXPECT_EQ(from_bytes<std::vector<float>>(hex_bytes("02 00 00 00  00 00 80 3f  00 00 00 c0")).value(),
            (std::vector<float>{1.0f, -2.0f}));
}

// A format whose products run out of fields after `budget` of them, to exercise the product-length check.
class ShortProducts : public tavr::btavn::Deserializer {
 public:
  ShortProducts(tavr::ReadCursor& in, std::size_t budget) : Deserializer(in), budget_(budget) {}
  // next_element reports false once left_ reaches zero, which the product decoder treats as a
  // missing field. Otherwise it decodes the field through the base format.
  class Fields {
   public:
    template <class T>
    std::expected<bool, Error> next_element(T& out) {
      if (left_ == 0) return false;
      --left_;
      if (auto r = tavr::de::deserialize_into(*de_, out); !r) return std::unexpected(r.error());
      return true;
    }
    ShortProducts* de_;
    std::size_t left_;
  };
  // Every product read starts with the full budget, so nested products would each get their own.
  Fields deserialize_product() { return Fields{this, budget_}; }

 private:
  std::size_t budget_;
};

struct Anonymous {
  std::uint8_t only;
};
// A null product name makes the error show <product> in place of a name.
constexpr const char* tavr_product_name(const Anonymous*) {
  return nullptr;
}
// Registers the field through Boost.Describe directly instead of TAVR_PRODUCT.
BOOST_DESCRIBE_STRUCT(Anonymous, (), (only))

TEST(Framework, MissingFieldsReportTheProductLength) {
  // The bytes are a complete Pair{7, none}. Budget 2 decodes both fields, while budget 1 leaves b
  // missing.
  const auto bytes = hex_bytes("07 00 01");
  // A template lambda, so each call names T through operator()<T>, since nothing in the argument
  // lets T be deduced.
  auto decode = [&]<class T>(std::size_t budget) {
    tavr::ReadCursor cursor(bytes);
    ShortProducts format(cursor, budget);
    auto r = tavr::de::deserialize<T>(format);
    return r ? std::string("decoded") : fmt::to_string(r.error());
  };
  EXPECT_EQ(decode.operator()<demo::Pair>(1), "invalid length 1, expected product type Pair with 2 elements");
  EXPECT_EQ(decode.operator()<demo::SetNameArgs>(0),
            "invalid length 0, expected product type SetNameArgs with 1 elements");
  EXPECT_EQ(decode.operator()<Anonymous>(0),
            "invalid length 0, expected product type <product> with 1 elements");
  EXPECT_EQ(decode.operator()<demo::Pair>(2), "decoded");
}

// TextError and DecodeError produce the same texts. A null sum name shows as <unknown> in display
// form and None in debug form, and the debug form escapes quotes.
TEST(Framework, TextErrorsCarryTheSameTexts) {
  using tavr::de::TextError;
  EXPECT_EQ(TextError::unknown_variant_tag(0x1a, "ServerMessage").message,
            "unknown tag 0x1a for sum type ServerMessage");
  EXPECT_EQ(TextError::unknown_variant_tag(3, nullptr).message, "unknown tag 0x3 for sum type <unknown>");
  EXPECT_EQ(TextError::invalid_product_length(0, "SetNameArgs", 1).message,
            "invalid length 0, expected product type SetNameArgs with 1 elements");
  EXPECT_EQ(fmt::to_string(tavr::DecodeError::unknown_variant_tag(0xff, nullptr)),
            "unknown tag 0xff for sum type <unknown>");
  EXPECT_EQ(tavr::debug(tavr::DecodeError::unknown_variant_tag(5, nullptr)),
            "InvalidTag { tag: 5, sum_name: None }");
  EXPECT_EQ(fmt::to_string(tavr::DecodeError::custom("boom")), "boom");
  EXPECT_EQ(tavr::debug(tavr::DecodeError::custom("say \"hi\"")), "Other(\"say \\\"hi\\\"\")");
  // InvalidLen displays its expected and given lengths.
  EXPECT_EQ(fmt::to_string(tavr::DecodeError{tavr::DecodeError::InvalidLen{4, 3}}),
            "unexpected data length: Expected 4, given 3");
  EXPECT_EQ(tavr::debug(tavr::DecodeError{tavr::DecodeError::InvalidLen{4, 3}}),
            "InvalidLen { expected: 4, given: 3 }");
}

}  // namespace
