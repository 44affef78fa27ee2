// A response's validators, which say which version of a resource its body is, and the one a request for
// the rest of that body sends as If-Range, so that a resource replaced since answers whole instead of
// with the new version's tail:
//
//   ETag: "<tag>"               strong, preferred; a weak W/"<tag>" is never used for a range
//   Last-Modified: <date>       used when there is no strong tag
#include <cstring>

#include "http/http_data_processor.h"

namespace {

bool is_weak_tag(const char* text) {
    return (text[0] == 'W' || text[0] == 'w') && text[1] == '/';
}

// A strong entity tag: '"', then '!' or '#'..'~' (no blank, no quote), then '"'.
bool is_strong_tag(const char* text, size_t length) {
    if (length < 2 || text[0] != '"' || text[length - 1] != '"') {
        return false;
    }
    for (size_t i = 1; i + 1 < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < '!' || c > '~' || c == '"') {
            return false;
        }
    }
    return true;
}

// A date as it is sent: printable ASCII and blanks, no quote, not beginning with a blank.
bool is_date_text(const char* text, size_t length) {
    if (length == 0 || text[0] == ' ') {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < ' ' || c > '~' || c == '"') {
            return false;
        }
    }
    return true;
}

}  // namespace

int kest_http_data_processor_oline::is_if_range_validator(const char* text) {
    if (text == nullptr || is_weak_tag(text)) {
        return 0;
    }
    size_t length = strnlen(text, validator_size);
    if (length >= static_cast<size_t>(validator_size)) {
        return 0;
    }
    return (text[0] == '"' ? is_strong_tag(text, length) : is_date_text(text, length)) ? 1 : 0;
}

const char* kest_http_data_processor_oline::response_validator() const {
    return etag[0] != '\0' ? etag : last_modified;
}

// A weak tag is a good tag, only not for a range: accepted, not kept.
int kest_http_data_processor_oline::parse_etag(const char* value, const char*) {
    if (is_weak_tag(value)) {
        return 0;
    }
    if (value[0] != '"' || !is_if_range_validator(value)) {
        return bad_header_value;
    }
    if (etag[0] == '\0') {
        strcpy(etag, value);
    }
    return 0;
}

int kest_http_data_processor_oline::parse_last_modified(const char* value, const char*) {
    if (value[0] == '"' || !is_if_range_validator(value)) {
        return bad_header_value;
    }
    if (last_modified[0] == '\0') {
        strcpy(last_modified, value);
    }
    return 0;
}
