/*
 * Turns a subscription query into one of the chat module's tables. Trailing whitespace and one
 * final semicolon are cut, the rest is split on whitespace, and exactly four words must read
 * SELECT * FROM <table>, keywords in any case; the table name must equal a TABLES entry exactly.
 */
#include "server/query.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace chat_server {

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Folds case with tolower through unsigned char, so bytes above 127 never reach tolower as
// negative values.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
}  // namespace

std::expected<Table, std::string> parse_query(std::string_view sql) {
  std::string_view rest = sql;
  while (!rest.empty() && is_space(rest.back()))
    rest.remove_suffix(1);
  // Only one semicolon is removed: "SELECT * FROM user;;" leaves "user;" as the table word and is
  // answered with "No such table".
  if (rest.ends_with(';')) rest.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_space(rest[i]))
      ++i;
    const std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i]))
      ++i;
    if (i > start) words.push_back(rest.substr(start, i - start));
  }
  if (words.size() != 4 || !same_word(words[0], "select") || words[1] != "*" ||
      !same_word(words[2], "from")) {
    return std::unexpected(fmt::format(
        "Unsupported query `{}`: this server answers only SELECT * FROM user and SELECT * FROM message",
        sql));
  }
  for (const auto& info : TABLES) {
    if (words[3] == info.name) return info.table;
  }
  return std::unexpected(fmt::format("No such table: {}", words[3]));
}

}  // namespace chat_server
