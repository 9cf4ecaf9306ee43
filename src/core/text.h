#pragma once

// Text helpers for what is read from files, peers and tools: UTF-8 checking and decoding,
// white-space trimming, port numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Decodes the character at `i` and moves past it. On an invalid sequence, moves past its maximal
// valid prefix (at least one byte) and returns nothing: that prefix counts as one replaced sequence.
std::optional<char32_t> utf8_decode_next(std::string_view s, size_t& i);

// Appends the UTF-8 encoding of the code point `cp`.
void append_utf8(std::string& out, char32_t cp);

// The text with each invalid UTF-8 sequence (maximal valid prefix) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
bool is_space(char c);

// The text without leading and trailing ASCII white space.
std::string_view trim_space(std::string_view s);

// The shortest decimal that reads back as the same value, exponents without "+" or leading zeros
// ("0.1", "440", "1e-5", "1e20", "-2.5e-7"). Only for finite values.
std::string shortest_float_text(float value);
std::string shortest_double_text(double value);

// A port number written in decimal digits only (leading zeros allowed), at most 65535.
std::optional<uint16_t> parse_port_number(std::string_view digits);

}  // namespace qv
