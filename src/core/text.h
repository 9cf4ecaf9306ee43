#pragma once

// Text helpers for what is read from files, peers and tools: UTF-8 checking and decoding,
// white-space trimming, lower-casing, port numbers. The one place for each: modules do not carry
// their own.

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

// Unicode White_Space: the ASCII controls tab to carriage return, space, U+0085, no-break space,
// the other Unicode spaces, line and paragraph separators, ideographic space.
bool is_white_space(char32_t c);

// The text without leading and trailing Unicode White_Space. Invalid UTF-8 is not white space.
std::string_view trim_space(std::string_view s);

// The shortest decimal that reads back as the same value, exponents without "+" or leading zeros
// ("0.1", "440", "1e-5", "1e20", "-2.5e-7"). Only for finite values.
std::string shortest_float_text(float value);
std::string shortest_double_text(double value);
// Whole texts equal when ASCII letters are compared without case (other bytes exactly).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Full Unicode lower-casing of UTF-8 text with the root locale's rules, special casings included
// (capital sigma becomes final sigma at the end of a word, U+0130 becomes "i" and a combining dot).
// Invalid bytes are kept as they are, so two different invalid names never compare equal.
std::string to_lower(std::string_view text);

// A port number written in decimal digits only (leading zeros allowed), at most 65535.
std::optional<uint16_t> parse_port_number(std::string_view digits);

}  // namespace qv
