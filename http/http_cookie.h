// One cookie of a processor's incoming or outgoing list: fixed-size fields, linked through `next`; how
// a "Cookie:" header value fills a list, and how a list is announced in "Set-Cookie:" lines.
#pragma once

#include <cstdint>

#include "support/bounded_string.h"

struct kest_http_cookie {
    static constexpr int key_size = 64;
    static constexpr int domain_size = 64;
    static constexpr int value_size = 256;

    kest_http_cookie* next = nullptr;
    int32_t secure = 0;
    int32_t max_age = 0;
    char key[key_size] = {};
    char domain[domain_size] = {};
    char value[value_size] = {};

    // Each stores `text` (null: empty) and returns 1, or refuses a text too long for its field: it then
    // logs "Error in kest_http_cookie::set_<field>() - incoming string '<text>' too long.", keeps the old
    // contents and returns 0.
    int set_key(const char* text);
    int set_domain(const char* text);
    int set_value(const char* text);
};

// Deletes every cookie of `list` and sets it to null.
void free_cookie_list(kest_http_cookie*& list);

// The cookie of `list` whose key equals `key` exactly, or null.
kest_http_cookie* find_cookie(kest_http_cookie* list, const char* key);

// Takes the name=value pairs of a "Cookie:" header `value` (separated by ';' and blanks; the first '='
// splits, a pair without one has an empty value) into `list`. Only names that begin with `prefix`
// (ignoring case) and hold more after it are taken, without the prefix: the cookie of that key is
// updated (domain, max-age and secure cleared) or a new one is put at the front. Beyond `max_cookies`
// in the list new keys are skipped, with one warning that quotes the whole header `line`. A pair whose
// key or value is too long is skipped (set_key and set_value log why).
void parse_cookie_header(kest_http_cookie*& list, const char* value, const char* prefix, int max_cookies,
                         const char* line);

// Appends one "Set-Cookie: <prefix><key>=<value>; Domain=...; Path=/; Max-Age=...; HttpOnly[; Secure]"
// line per cookie of `list`.
void append_set_cookie_lines(bounded_string& s, const kest_http_cookie* list, const char* prefix);
