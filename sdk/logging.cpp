/*
 * Looks up the spdlog logger registered under a target's name, giving null when none is
 * registered.
 */
#include "sdk/logging.hpp"

#include <string>

#include <spdlog/spdlog.h>

namespace sdk::logging {

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  return spdlog::get(std::string(target));
}

}  // namespace sdk::logging
