// Reading an HTTP request head line by line, as its bytes arrive.

#include <cstring>
#include <fmt/format.h>

#include "core/text.h"
#include "radio/radio_shared.h"

namespace qv::radio {
namespace {

// Splits on runs of is_space characters and never adds an empty piece.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Keeps each line's line feed. The length check counts bytes already held, so a line split over
// several feeds is still capped at MAX_LINE_BYTES. Once done or failed, the loop stops and the
// remaining bytes are ignored.
RequestReader::State RequestReader::feed(std::string_view bytes) {
  while (state_ == State::reading && !bytes.empty()) {
    const auto* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const size_t take = nl ? static_cast<size_t>(nl - bytes.data()) + 1 : bytes.size();
    if (line_.size() + take > MAX_LINE_BYTES) {
      fail_with("line too long");
      break;
    }
    line_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    // The partial line waits in line_ for the next feed.
    if (!nl) break;
    take_line(line_);
    line_.clear();
  }
  return state_;
}

RequestReader::State RequestReader::finish() {
  if (state_ != State::reading) return state_;
  // At the end of the stream the unfinished line (maybe empty) is the last one read.
  take_line(line_);
  line_.clear();
  // A line that failed leaves the state as failed.
  if (state_ == State::reading) state_ = State::done;
  return state_;
}

// The first line is the request line, and only GET and HEAD pass. With one piece, such as "GET",
// the target stays "/". Lines still end in their line feed, which is why "\n" and "\r\n" count as
// the empty line.
void RequestReader::take_line(std::string_view line) {
  if (!request_line_read_) {
    if (!is_valid_utf8(line)) return fail_with("request line is not UTF-8");
    const auto pieces = split_whitespace(line);
    method_ = pieces.empty() ? "" : std::string(pieces[0]);
    if (pieces.size() > 1) target_ = std::string(pieces[1]);
    if (method_ != "GET" && method_ != "HEAD") return fail_with(fmt::format("method {}", method_));
    request_line_read_ = true;
    return;
  }
  if (!is_valid_utf8(line)) return fail_with("header line is not UTF-8");
  if (line.empty() || line == "\n" || line == "\r\n") {
    state_ = State::done;
    return;
  }
  const auto colon = line.find(':');
  // The header name is compared without case, and a later Host line overwrites an earlier one.
  if (colon != std::string_view::npos && equals_ignoring_ascii_case(line.substr(0, colon), "host")) {
    host_ = std::string(trim_space(line.substr(colon + 1)));
  }
  // Reaching MAX_HEADER_LINES ends the head as done, not failed.
  if (++header_lines_ == MAX_HEADER_LINES) state_ = State::done;  // the rest is not read
}

void RequestReader::fail_with(std::string error) {
  state_ = State::failed;
  error_ = Error(std::move(error));
  line_.clear();
}

}  // namespace qv::radio
