/*
 * Keeps cookies as a singly linked list of fixed-size records. The setters refuse texts that do
 * not fit and log why. parse_cookie_header cuts a Cookie header value into name=value pairs, keeps
 * only names with the configured prefix, strips that prefix, and updates or prepends the matching
 * cookie within a count bound. append_set_cookie_lines writes a list back out with the prefix
 * restored.
 */
#include "http/http_cookie.h"

#include <strings.h>

#include <cstring>

#include "support/debug_log.h"

namespace {

// Fits `text` and its terminator into `field` of `size` bytes. For size 64, 63 characters fit and
// 64 are refused, leaving the field unchanged.
int store(char* field, int size, const char* text, const char* setter) {
    if (text == nullptr) {
        text = "";
    }
    // strnlen stops at `size`, so an overlong text is not scanned further than needed to refuse
    // it.
    size_t length = strnlen(text, static_cast<size_t>(size));
    if (length >= static_cast<size_t>(size)) {
        debug_log_line(1, "Error in kest_http_cookie::%s() - incoming string '%s' too long.", setter, text);
        return 0;
    }
    memcpy(field, text, length + 1);
    return 1;
}

}  // namespace

int kest_http_cookie::set_key(const char* text) {
    return store(key, key_size, text, "set_key");
}

int kest_http_cookie::set_domain(const char* text) {
    return store(domain, domain_size, text, "set_domain");
}

int kest_http_cookie::set_value(const char* text) {
    return store(value, value_size, text, "set_value");
}

// Goes through the reference so that the caller's pointer ends up null.
void free_cookie_list(kest_http_cookie*& list) {
    while (list != nullptr) {
        kest_http_cookie* next = list->next;
        delete list;
        list = next;
    }
}

kest_http_cookie* find_cookie(kest_http_cookie* list, const char* key) {
    for (kest_http_cookie* c = list; c != nullptr; c = c->next) {
        // Keys compare case-sensitively, while the prefix check in parse_cookie_header ignores
        // case, so "VH_a" and "vh_a" both reach key "a".
        if (strcmp(c->key, key) == 0) {
            return c;
        }
    }
    return nullptr;
}

namespace {

int list_length(const kest_http_cookie* list) {
    int count = 0;
    for (const kest_http_cookie* c = list; c != nullptr; c = c->next) {
        ++count;
    }
    return count;
}

}  // namespace

void parse_cookie_header(kest_http_cookie*& list, const char* value, const char* prefix, int max_cookies,
                         const char* line) {
    size_t prefix_length = strlen(prefix);
    // Limits the warning to one per header, however many keys are dropped.
    bool warned = false;
    const char* p = value;
    for (;;) {
        p += strspn(p, "; \t");
        if (*p == '\0') {
            return;
        }
        // A pair ends at the next ';', blank or tab, so "b=2 other=3" gives two pairs.
        size_t length = strcspn(p, "; \t");
        char pair[bounded_string::capacity];
        memcpy(pair, p, length);
        pair[length] = '\0';
        p += length;

        // Only the first '=' splits, so the value keeps any later '='.
        char* equals = strchr(pair, '=');
        const char* cookie_value = "";
        if (equals != nullptr) {
            *equals = '\0';
            cookie_value = equals + 1;
        }
        // The name must begin with the prefix and hold more after it, so a bare prefix is skipped.
        if (strncasecmp(pair, prefix, prefix_length) != 0 || pair[prefix_length] == '\0') {
            continue;
        }
        const char* key = pair + prefix_length;
        kest_http_cookie* cookie = find_cookie(list, key);
        if (cookie == nullptr) {
            // The bound applies only to new keys; existing keys are still updated when the list is
            // full.
            if (list_length(list) >= max_cookies) {
                // The header is parsed on behalf of the processor's header_line_parse, whose name the
                // warning carries.
                if (!warned) {
                    debug_log_line(1,
                                   "Warning in kest_http_data_processor_oline::header_line_parse(), too many "
                                   "cookies, line: %s",
                                   line);
                }
                warned = true;
                continue;
            }
            cookie = new kest_http_cookie;
            if (!cookie->set_key(key) || !cookie->set_value(cookie_value)) {
                delete cookie;
                continue;
            }
            // Prepending reverses arrival order: new keys end up ahead of earlier ones.
            cookie->next = list;
            list = cookie;
            continue;
        }
        // When the value is refused, the cookie keeps its old value, domain, max-age and secure
        // flag.
        if (cookie->set_value(cookie_value)) {
            cookie->domain[0] = '\0';
            cookie->max_age = 0;
            cookie->secure = 0;
        }
    }
}

void append_set_cookie_lines(bounded_string& s, const kest_http_cookie* list, const char* prefix) {
    for (const kest_http_cookie* c = list; c != nullptr; c = c->next) {
        s.append_printf("Set-Cookie: %s%s=%s; Domain=%s; Path=/; Max-Age=%d; HttpOnly%s\r\n", prefix, c->key,
                        c->value, c->domain, c->max_age, c->secure ? "; Secure" : "");
    }
}
