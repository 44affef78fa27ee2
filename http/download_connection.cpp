// The connection of one download: name look-up, the address race, the proxy and TLS, in one time limit.
#include "http/download_connection.h"

#include <unistd.h>

#include <cstring>

#include "net/address_race.h"
#include "net/socket_primitives.h"
#include "support/debug_log.h"
#include "support/monotonic_clock.h"

namespace {

// What is left of `ms` from `start` (negative `ms`: no limit, -1).
int left_of(int ms, int64_t start) {
    // With ms 300 and 120 ms elapsed, 180 remain; after 400 ms it gives 0, not a negative value,
    // which would mean no limit.
    if (ms < 0) {
        return -1;
    }
    int64_t left = ms - (monotonic_ms() - start);
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

download_connection::outcome download_connection::fail_lookup(const char* name, host_lookup_result result,
                                                              int ms) {
    bounded_string shown(name);
    if (result == host_lookup_timed_out) {
        debug_log_line(1,
                       "Error in download_connection::open(), looking up '%s' gave no answer within %d ms.",
                       shown.c_str(), ms);
    } else if (result == host_lookup_busy) {
        debug_log_line(1,
                       "Error in download_connection::open(), '%s' was not looked up: earlier look-ups still "
                       "wait for the resolver.",
                       shown.c_str());
    } else {
        debug_log_line(1, "Error in download_connection::open(), '%s' has no address.", shown.c_str());
    }
    // A failed look-up of the proxy's name is reported as a proxy failure, not as an unresolved
    // host.
    return via_proxy_ ? proxy_failed : unresolved;
}

// Order: look up the host or proxy name, race its addresses, open a CONNECT tunnel for TLS through
// a proxy, then hand the descriptor to the socket for its TLS handshake; each step after the
// look-up gets what left_of() leaves of the same `ms` from `start`.
download_connection::outcome download_connection::open(kest_tcp_socket& socket, const char* host, int port,
                                                       int use_tls, int ms, host_address_list* addresses) {
    int64_t start = monotonic_ms();
    // Reset so that an error code or address list from an earlier open does not remain.
    connect_error = 0;
    addresses->count = 0;
    char bare[http_proxy::max_name_length + 1];
    // The host without IPv6 brackets chooses the proxy and is the CONNECT target.
    host_without_brackets(host, bare, sizeof bare);
    int proxy = proxy_for_host(bare, use_tls, &proxy_);
    // A negative answer still counts as through a proxy, so via_proxy() answers 1 with
    // proxy_failed.
    if (proxy < 0) {
        via_proxy_ = 1;
        return proxy_failed;
    }
    via_proxy_ = proxy;
    // Only plain HTTP through a proxy needs absolute request targets and proxy headers.
    plain_proxy_ = proxy && !use_tls;
    const char* name = proxy ? proxy_.host : host;
    host_lookup_result found = resolve_host_addresses(name, proxy ? proxy_.port : port, ms, addresses);
    if (found != host_lookup_found) {
        return fail_lookup(name, found, ms);
    }
    address_race_result race = race_connect(name, *addresses, left_of(ms, start));
    if (race.descriptor < 0) {
        connect_error = race.error;
        if (proxy) {
            debug_log_line(1, "Error in download_connection::open(), proxy %s:%d cannot be reached.",
                           proxy_.host, proxy_.port);
            return proxy_failed;
        }
        return failed;
    }
    if (proxy && use_tls && !open_proxy_tunnel(race.descriptor, proxy_, bare, port, left_of(ms, start))) {
        // The socket has not adopted the descriptor yet, so it is closed here.
        close(race.descriptor);
        return proxy_failed;
    }
    if (socket.connect_adopted(race.descriptor, left_of(ms, start)) <= 0) {
        connect_error = socket.write_error;
        // Closing only a socket that left the unconnected state.
        if (socket.state != kest_tcp_socket::state_unconnected) {
            socket.close();
        }
        return failed;
    }
    return connected;
}

const char* download_connection::request_target(const char* host, int port, const char* path) {
    if (!plain_proxy_) {
        return path;
    }
    target_.clear();
    // A colon in an unbracketed host marks a bare IPv6 literal, which the URL must bracket;
    // "[::1]" is used as given.
    bool bare_v6 = strchr(host, ':') != nullptr && host[0] != '[';
    target_.append_printf(bare_v6 ? "http://[%s]" : "http://%s", host);
    if (port != 80) {
        target_.append_printf(":%d", port);
    }
    target_.append(path == nullptr || path[0] != '/' ? "/" : "");
    target_.append(path != nullptr ? path : "");
    return target_.c_str();
}

const char* download_connection::proxy_headers() const {
    // A TLS tunnel sends no such header lines, as its requests go to the server.
    return plain_proxy_ && !proxy_.authorization.empty() ? proxy_.authorization.c_str() : nullptr;
}
