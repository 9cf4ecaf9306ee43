#pragma once

// Reading a command's arguments from the page's JSON object, with the host's rejection texts.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "main/commands.h"

namespace qv::shell {

// The description of a JSON value's type for a mismatch: "null", "integer `5`", "a string"...
std::string json_unexpected(const Json& value);

// Arguments of one call. Each getter answers the value, or an error whose text is the host's
// rejection for that key.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, const Json& value, std::string_view expected) const;

  std::string_view command_;
  const Json& args_;
};

// Success when every argument was taken; otherwise the error of the first one, in the order given.
template <class... T>
Status all_taken(const Result<T>&... args) {
  Status taken;
  auto check = [&taken](const auto& arg) {
    if (taken && !arg) taken = fail(arg.error());
  };
  (check(args), ...);
  return taken;
}

}  // namespace qv::shell
