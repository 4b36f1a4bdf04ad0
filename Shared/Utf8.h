#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
#include <cstddef>
#include <string_view>

// The length (1 to 4) of the well-formed sequence that starts at text[at]; 0 when the bytes
// there are none, or at is past the end.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// Every byte of text belongs to a well-formed sequence.
bool isValidUtf8(std::string_view text);
