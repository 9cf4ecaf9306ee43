#include "host/invoke.h"

#include <fmt/format.h>

namespace qv::shell {

std::string dump(const Json& value) {
  // Invalid UTF-8 from the engine (a device name, say) must not make the writer throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CommandAnswer::json() const { return dump(value); }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace qv::shell
