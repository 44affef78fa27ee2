// Proxy settings from the environment, no_proxy, and the CONNECT exchange that opens a tunnel.
#include "http/http_proxy.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/socket_primitives.h"
#include "support/debug_log.h"
#include "support/monotonic_clock.h"
#include "support/text_utils.h"

namespace {

// Off until the program says otherwise (update_host.cpp, from VARNHOLT_UPDATE_PROXY_ENV).
int environment_enabled = 0;

const char* variable(const char* lower, const char* upper) {
    const char* value = getenv(lower);
    if (value == nullptr || value[0] == '\0') {
        value = getenv(upper);
    }
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// "host", "host:port", "[v6]" or "[v6]:port" of `text` (`length` bytes); 1 when well formed.
int parse_authority(const char* text, size_t length, http_proxy* proxy) {
    size_t host_length = length;
    const char* port_text = nullptr;
    if (length > 0 && text[0] == '[') {
        const char* close = static_cast<const char*>(memchr(text, ']', length));
        if (close == nullptr) {
            return 0;
        }
        host_length = static_cast<size_t>(close - text) + 1;
        port_text = host_length < length && text[host_length] == ':' ? close + 2 : nullptr;
    } else {
        const char* colon = static_cast<const char*>(memchr(text, ':', length));
        if (colon != nullptr) {
            host_length = static_cast<size_t>(colon - text);
            port_text = colon + 1;
        }
    }
    if (host_length == 0 || host_length > static_cast<size_t>(http_proxy::max_name_length)) {
        return 0;
    }
    memcpy(proxy->host, text, host_length);
    proxy->host[host_length] = '\0';
    proxy->port = 1080;
    if (port_text != nullptr) {
        int port = 0;
        const char* end = text + length;
        if (port_text >= end) {
            return 0;
        }
        for (const char* p = port_text; p < end; ++p) {
            if (*p < '0' || *p > '9' || port > 65535) {
                return 0;
            }
            port = port * 10 + (*p - '0');
        }
        if (port < 1 || port > 65535) {
            return 0;
        }
        proxy->port = port;
    }
    return 1;
}

// Appends the Basic credentials "user:password" of a URL, its %XX escapes decoded, as the header line.
void append_authorization(bounded_string& line, const char* text, size_t length) {
    unsigned char decoded[512];
    int n = 0;
    for (size_t i = 0; i < length && n < static_cast<int>(sizeof decoded); ++i) {
        bool escape = text[i] == '%' && i + 2 < length && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                      isxdigit(static_cast<unsigned char>(text[i + 2]));
        unsigned int value = 0;
        if (escape && sscanf(text + i + 1, "%2x", &value) == 1) {
            decoded[n++] = static_cast<unsigned char>(value);
            i += 2;
        } else {
            decoded[n++] = static_cast<unsigned char>(text[i]);
        }
    }
    line.append("Proxy-Authorization: Basic ");
    base64_append(line, decoded, n);
    line.append("\r\n");
}

}  // namespace

int proxy_environment_enabled() {
    return environment_enabled;
}

void set_proxy_environment_enabled(int enabled) {
    environment_enabled = enabled;
}

int parse_proxy_url(const char* url, http_proxy* proxy) {
    proxy->authorization.clear();
    const char* p = url;
    const char* scheme_end = strstr(p, "://");
    if (scheme_end != nullptr) {
        if (static_cast<size_t>(scheme_end - p) != 4 || strncasecmp(p, "http", 4) != 0) {
            return 0;
        }
        p = scheme_end + 3;
    }
    size_t length = strcspn(p, "/?#");
    const char* at = nullptr;
    for (const char* q = p; q < p + length; ++q) {
        at = *q == '@' ? q : at;
    }
    if (at != nullptr) {
        append_authorization(proxy->authorization, p, static_cast<size_t>(at - p));
        length -= static_cast<size_t>(at + 1 - p);
        p = at + 1;
    }
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(p[i]) <= ' ') {
            return 0;
        }
    }
    return parse_authority(p, length, proxy);
}

int no_proxy_matches(const char* list, const char* host) {
    if (list == nullptr || host == nullptr) {
        return 0;
    }
    size_t host_length = strlen(host);
    for (const char* p = list; *p != '\0';) {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
        }
        size_t length = strcspn(p, ", \t");
        const char* entry = p;
        p += length;
        if (length == 1 && entry[0] == '*') {
            return 1;
        }
        if (length > 0 && entry[0] == '.') {
            ++entry;
            --length;
        }
        if (length == 0 || length > host_length) {
            continue;
        }
        const char* tail = host + host_length - length;
        if (strncasecmp(tail, entry, length) == 0 && (tail == host || tail[-1] == '.')) {
            return 1;
        }
    }
    return 0;
}

int proxy_for_host(const char* host, int use_tls, http_proxy* proxy) {
    if (!proxy_environment_enabled()) {
        return 0;
    }
    const char* url = use_tls ? variable("https_proxy", "HTTPS_PROXY") : variable("http_proxy", "HTTP_PROXY");
    if (url == nullptr || no_proxy_matches(variable("no_proxy", "NO_PROXY"), host)) {
        return 0;
    }
    if (!parse_proxy_url(url, proxy)) {
        debug_log_line(1, "Error in proxy_for_host(), %s is not an http:// proxy URL.",
                       use_tls ? "https_proxy" : "http_proxy");
        return -1;
    }
    return 1;
}

namespace {

enum answer_outcome { answer_complete, answer_closed, answer_timed_out, answer_broken, answer_too_long };

int ms_until(int64_t deadline) {
    if (deadline < 0) {
        return -1;
    }
    int64_t left = deadline - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

answer_outcome send_all(kest_network_socket& s, const char* data, int length, int64_t deadline) {
    for (int sent = 0; sent < length;) {
        int ready = 0;
        int waited = s.wait_ready(wait_writable, ms_until(deadline), &ready);
        if (waited == 0) {
            return answer_timed_out;
        }
        int w = waited < 0 ? waited : s.write_some(data + sent, length - sent);
        if (w < 0 && !is_transient_network_error(w)) {
            return answer_broken;
        }
        sent += w > 0 ? w : 0;
    }
    return answer_complete;
}

// Reads the answer's header block, one byte at a time so that not a byte of the tunnel behind it is taken.
answer_outcome read_answer(kest_network_socket& s, bounded_string& answer, int64_t deadline) {
    while (answer.len < 4096) {
        int ready = 0;
        int waited = s.wait_ready(wait_readable, ms_until(deadline), &ready);
        if (waited == 0) {
            return answer_timed_out;
        }
        char c = 0;
        int r = waited < 0 ? waited : s.read_some(&c, 1);
        if (r == 0) {
            return answer_closed;
        }
        if (r < 0) {
            if (is_transient_network_error(r)) {
                continue;
            }
            return answer_broken;
        }
        answer.append_char(c);
        const char* text = answer.c_str();
        size_t n = static_cast<size_t>(answer.len);
        if (n >= 4 && memcmp(text + n - 4, "\r\n\r\n", 4) == 0) {
            return answer_complete;
        }
        if (n >= 2 && memcmp(text + n - 2, "\n\n", 2) == 0) {
            return answer_complete;
        }
    }
    return answer_too_long;
}

// The status of "HTTP/1.x NNN ...", or 0.
int answer_status(const char* text) {
    if (strncmp(text, "HTTP/1.", 7) != 0 || text[7] < '0' || text[7] > '9' || text[8] != ' ') {
        return 0;
    }
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        status = status * 10 + (text[i] - '0');
    }
    return status;
}

}  // namespace

int open_proxy_tunnel(int descriptor, const http_proxy& proxy, const char* host, int port, int ms) {
    int64_t deadline = ms >= 0 ? monotonic_ms() + ms : -1;
    bool bare_v6 = strchr(host, ':') != nullptr && host[0] != '[';
    bounded_string target;
    target.append_printf(bare_v6 ? "[%s]:%d" : "%s:%d", host, port);
    bounded_string request;
    request.append_printf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", target.c_str(), target.c_str());
    request.append(proxy.authorization.c_str());
    request.append("\r\n");

    kest_network_socket borrowed;
    borrowed.descriptor = descriptor;
    bounded_string answer;
    answer_outcome outcome = send_all(borrowed, request.c_str(), request.len, deadline);
    if (outcome == answer_complete) {
        outcome = read_answer(borrowed, answer, deadline);
    }
    borrowed.descriptor = -1;  // the caller's

    int status = outcome == answer_complete ? answer_status(answer.c_str()) : 0;
    if (status >= 200 && status <= 299) {
        return 1;
    }
    const char* why = outcome == answer_timed_out ? "it gave no answer in time"
                      : outcome == answer_closed  ? "it closed the connection without an answer"
                      : outcome == answer_broken  ? "the connection to it broke"
                      : status == 0               ? "it answered something that is not HTTP"
                      : status == 407
                          ? (proxy.authorization.empty() ? "it asks for authentication (407), none was given"
                                                         : "it refused the credentials given (407)")
                          : nullptr;
    if (why != nullptr) {
        debug_log_line(1, "Error in open_proxy_tunnel(), proxy %s:%d gave no tunnel to %s: %s.", proxy.host,
                       proxy.port, target.c_str(), why);
    } else {
        debug_log_line(1, "Error in open_proxy_tunnel(), proxy %s:%d gave no tunnel to %s: it answered %d.",
                       proxy.host, proxy.port, target.c_str(), status);
    }
    return 0;
}
