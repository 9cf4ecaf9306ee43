#include "host/invoke.h"

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"

namespace qv::shell {

namespace {

// A JSON number for a float held as a double: the float's shortest form when the double is exactly
// a float (every json_float), else the double's; a whole value keeps ".0".
void write_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  auto narrow = static_cast<float>(value);
  std::string text = static_cast<double>(narrow) == value ? shortest_float_text(narrow) : shortest_double_text(value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

void write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ':';
        write(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float: write_number(out, value.get<double>()); return;
    default:
      // Invalid UTF-8 from the engine (a device name, say) must not make the writer throw.
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

}  // namespace

std::string dump(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string CommandAnswer::json() const { return dump(value); }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace qv::shell
