#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// A failure as a value: a message and the chain of causes below it, outermost first.
// Printed as "message: cause: cause".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A failure that is only a time-out (a read that waited its full time, a server that did not
  // answer in time). Callers that expect time-outs tell them apart by is_timeout, never by text.
  static Error timeout(std::string message);

  // Wraps this error under a new outer message: "outer: message: causes...". A time-out stays one.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  bool is_timeout() const { return timeout_; }

  // The message followed by each cause, each introduced by ": ".
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  bool timeout_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `return qv::fail("could not bind UDP port 47801");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Wraps a failed result's error under an outer message; passes a success through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
  return result;
}

// The text of errno (strerror_r) with " (os error N)", the form the system's failures take.
std::string os_error_text(int errnum);
Error os_error(std::string message, int errnum);

// Ends the process with a message on standard error: for broken invariants and failures the
// program cannot go on after (a thread that cannot be started).
[[noreturn]] void fatal(const std::string& message);

}  // namespace qv
