/*
 * Typed getters over one command's JSON arguments. Each returns either the value or an Error whose
 * text names the key and the command. find treats a non-object argument value as having no keys,
 * so required getters then report the key as missing. Optional getters treat an absent key and
 * null alike as none, but a present value of the wrong type is still rejected.
 */
#include "main/args.h"

#include <fmt/format.h>

#include "main/records.h"

namespace qv::shell {

std::string json_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      // Both integer kinds give the same wording, so a non-negative integer held unsigned still
      // reads as "integer `5`".
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      // Floats and strings use their JSON text, so a string shows in quotes: string "abc".
      return fmt::format("floating point `{}`", dump(value));
    case Json::value_t::string:
      return fmt::format("string {}", dump(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  return it == args_.end() ? nullptr : &*it;
}

Error Args::missing(std::string_view key) const {
  return Error(fmt::format("command {} missing required key {}", command_, key));
}

Error Args::invalid(std::string_view key, const Json& value, std::string_view expected) const {
  // For key "tone" holding 1 in start_send: "invalid args `tone` for command `start_send`: invalid
  // type: integer `1`, expected a boolean".
  return Error(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command_,
                           json_unexpected(value), expected));
}

Result<std::string> Args::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_string()) return fail(invalid(key, *v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return fail(invalid(key, *v, "a string"));
  return v->get<std::string>();
}

Result<bool> Args::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_boolean()) return fail(invalid(key, *v, "a boolean"));
  return v->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return fail(invalid(key, *v, "a boolean"));
  return v->get<bool>();
}

}  // namespace qv::shell
