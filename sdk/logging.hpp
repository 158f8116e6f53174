#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

namespace sdk::logging {

// Log targets: the component each record comes from. An application sees a target's records by registering
// an spdlog logger under the target's name; without one they are discarded.
inline constexpr std::string_view SUBSCRIPTION = "quillmeredb_sdk::subscription";
inline constexpr std::string_view WEBSOCKET = "quillmeredb_sdk::websocket";
inline constexpr std::string_view PROCESSING = "quillmeredb_sdk::db_connection";

// The logger registered for `target`, or null.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

template <class... Args>
void log(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> format,
         Args&&... args) {
  if (auto logger = logger_for(target)) logger->log(level, format, std::forward<Args>(args)...);
}

}  // namespace sdk::logging
