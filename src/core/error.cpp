/*
 * Builds and wraps Error values: context moves the current message to the front of the cause chain
 * under a new outer message, keeping the time-out mark, and text joins the chain with ": ".
 * os_error puts a caller's message over the system's errno text, and fatal prints to standard
 * error and aborts.
 */
#include "core/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv {

Error Error::timeout(std::string message) {
  Error e(std::move(message));
  e.timeout_ = true;
  return e;
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

// Example: "bind failed" with cause "in use", wrapped under "start", becomes "start" with causes
// "bind failed", "in use".
Error Error::context(std::string outer) && {
  Error wrapped(std::move(outer));
  wrapped.timeout_ = timeout_;
  wrapped.causes_.reserve(causes_.size() + 1);
  wrapped.causes_.push_back(std::move(message_));
  for (auto& c : causes_) wrapped.causes_.push_back(std::move(c));
  return wrapped;
}

std::string Error::text() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU variant returns the text
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(std::string message, int errnum) { return Error(os_error_text(errnum)).context(std::move(message)); }

void fatal(const std::string& message) {
  std::fprintf(stderr, "quorvine: fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv
