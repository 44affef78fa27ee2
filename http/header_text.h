// Small readers of the text of HTTP header lines, shared by the response parser and the chunked body
// decoder. Every text is NUL-terminated; none of them allocates.
#pragma once

#include <cstddef>
#include <cstdint>

// Space or horizontal tab, the blanks HTTP allows around values.
bool is_blank(char c);
// `text` past its leading blanks.
const char* skip_blanks(const char* text);
// Copies at most size - 1 bytes of `text` and terminates the copy.
void copy_bounded(char* dest, size_t size, const char* text);
// Replaces every byte of `text` that is in `from` with `to`.
void replace_bytes(char* text, const char* from, char to);
// The first word of `text`, or null when it holds only separators.
const char* first_word(const char* text);
// 1 when one of the words of `text` is `word` (case-insensitive), else 0.
int has_word(const char* text, const char* word);
// The decimal digits at *text (at least one) as a count that fits 64 bits: 1 with *text moved past
// them, or 0 for no digit or a value above INT64_MAX.
int parse_decimal_count(const char** text, int64_t* value);
// The decimal fraction at the start of `text` ("1", "0.9", "-2"), read without the locale's decimal
// point, which a toolkit may have changed.
double parse_decimal(const char* text);
