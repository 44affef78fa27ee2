// A Content-Range value as a server may send it, in a 206 answer read by the real response processor,
// checked against a reference reading of the only forms the downloader may act on: "bytes F-L/N",
// "bytes F-L/*" and "bytes */N", with F <= L < N, numbers that fit 64 bits, blanks after "bytes". Whatever
// the processor accepts must be exactly what the reference reads, and what it refuses the reference refuses.
#include <strings.h>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/http_data_processor.h"
#include "support/debug_log.h"

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

struct range {
    bool present = false;
    int64_t first = -1;
    int64_t last = -1;
    int64_t length = -1;
    bool operator==(const range& o) const {
        return present == o.present && first == o.first && last == o.last && length == o.length;
    }
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Digits at text[*at] (at least one) that fit 64 bits.
bool take_number(const std::string& text, size_t* at, int64_t* value) {
    size_t start = *at;
    unsigned __int128 v = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        v = v * 10 + static_cast<unsigned>(text[*at] - '0');
        if (v > static_cast<unsigned __int128>(INT64_MAX)) {
            return false;
        }
        ++*at;
    }
    *value = static_cast<int64_t>(v);
    return *at > start;
}

range reference(std::string value) {
    while (!value.empty() && is_blank(value.front())) {
        value.erase(0, 1);
    }
    while (!value.empty() && is_blank(value.back())) {
        value.pop_back();
    }
    range r;
    if (value.size() < 6 || strncasecmp(value.c_str(), "bytes", 5) != 0 || !is_blank(value[5])) {
        return range{};
    }
    size_t at = 5;
    while (at < value.size() && is_blank(value[at])) {
        ++at;
    }
    if (value.compare(at, 2, "*/") == 0) {
        at += 2;
        if (!take_number(value, &at, &r.length)) {
            return range{};
        }
    } else {
        if (!take_number(value, &at, &r.first) || at >= value.size() || value[at++] != '-' ||
            !take_number(value, &at, &r.last) || r.last < r.first || at >= value.size() ||
            value[at++] != '/') {
            return range{};
        }
        if (value.compare(at, std::string::npos, "*") == 0) {
            at += 1;
        } else if (!take_number(value, &at, &r.length) || r.last >= r.length) {
            return range{};
        }
    }
    if (at != value.size()) {
        return range{};
    }
    r.present = true;
    return r;
}

int on_received(kest_http_data_processor_oline* p, void* user) {
    range& seen = *static_cast<range*>(user);
    seen.present = p->has_content_range != 0;
    seen.first = p->content_range_first;
    seen.last = p->content_range_last;
    seen.length = p->content_range_length;
    return 1;
}

range processor_reading(const std::string& value) {
    kest_http_data_processor_oline p;
    range seen;
    p.user_data = &seen;
    p.message_received = on_received;
    p.start_http_GET("fuzz", "/");
    char sink[8192];
    while (p.get_tx_data(sink, sizeof sink) > 0) {
    }
    std::string response =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: " + value + "\r\nContent-Length: 0\r\n\r\n";
    p.feed_data(response.data(), static_cast<int>(response.size()));
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_log_level = 0;  // bad ranges are expected; keep the run quiet
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One header line's value: no line breaks or NUL inside, well below the line limit.
    std::string value(reinterpret_cast<const char*>(data), size);
    if (size > 1000 || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return 0;
    }
    range seen = processor_reading(value);
    range expected = reference(value);
    check(seen.present == expected.present);
    if (expected.present) {
        check(seen == expected);
    }
    return 0;
}
