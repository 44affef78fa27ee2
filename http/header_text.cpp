/*
 * Implements the header-text readers by scanning NUL-terminated text in place, with bounds checks
 * for copies and 64-bit counts and a locale-free decimal reader.
 */
#include "http/header_text.h"

#include <cstring>

#include "support/text_utils.h"

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

const char* skip_blanks(const char* text) {
    while (is_blank(*text)) {
        ++text;
    }
    return text;
}

void copy_bounded(char* dest, size_t size, const char* text) {
    // `size` must be at least 1; with size 4, "hello" becomes "hel".
    size_t length = strnlen(text, size - 1);
    memcpy(dest, text, length);
    dest[length] = '\0';
}

void replace_bytes(char* text, const char* from, char to) {
    for (char* p = text; *p != '\0'; ++p) {
        if (strchr(from, *p) != nullptr) {
            *p = to;
        }
    }
}

const char* first_word(const char* text) {
    // Skips the bytes is_word_end() accepts.
    while (*text != '\0' && is_word_end(*text)) {
        ++text;
    }
    return *text == '\0' ? nullptr : text;
}

int has_word(const char* text, const char* word) {
    for (const char* w = first_word(text); w != nullptr; w = next_arg(w)) {
        if (word_equal(w, word)) {
            return 1;
        }
    }
    return 0;
}

int parse_decimal_count(const char** text, int64_t* value) {
    const char* p = *text;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        // Checked before multiplying: 922337203685477580 followed by 8 exceeds (INT64_MAX - 8) /
        // 10 and fails, while followed by 7 it gives INT64_MAX.
        if (v > (INT64_MAX - digit) / 10) {
            return 0;
        }
        v = v * 10 + digit;
    }
    // No digit leaves *text and *value unchanged.
    if (p == *text) {
        return 0;
    }
    *text = p;
    *value = v;
    return 1;
}

double parse_decimal(const char* text) {
    double sign = 1;
    if (*text == '+' || *text == '-') {
        sign = *text == '-' ? -1 : 1;
        ++text;
    }
    double value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
    }
    if (*text == '.') {
        double scale = 0.1;
        // "-2.5" gives 2, then 0.5, and the sign makes -2.5.
        for (++text; *text >= '0' && *text <= '9'; ++text, scale /= 10) {
            value += (*text - '0') * scale;
        }
    }
    return sign * value;
}
