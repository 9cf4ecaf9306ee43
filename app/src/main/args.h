#pragma once

// Reading a command's arguments from the page's JSON object, with the host's rejection texts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "main/commands.h"

namespace qv::shell {

// The description of a JSON value's type for a mismatch: "null", "integer `5`", "a string"...
std::string json_unexpected(const Json& value);

// Arguments of one call. Each getter answers the value or the rejection text of the first problem.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, const Json& value, std::string_view expected) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace qv::shell
