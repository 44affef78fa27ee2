// The HTTP proxy of a download, from the environment as curl reads it: http_proxy for plain HTTP,
// https_proxy for TLS (lower case first, then upper case), and no_proxy, a comma-separated list of host
// names (each also standing for every name below it) or "*" for every host. Read only when the program
// turned it on (a launcher built with VARNHOLT_UPDATE_PROXY_ENV); otherwise the environment is left alone.
// The proxy's user:password@ goes out as Basic proxy authorization and is never logged.
#pragma once

#include "support/bounded_string.h"

struct http_proxy {
    static constexpr int max_name_length = 253;
    char host[max_name_length + 1] = {};
    int port = 0;
    // "Proxy-Authorization: Basic ...\r\n", or empty without credentials.
    bounded_string authorization;
};

// 1 when proxies are taken from the environment; 0 until set.
int proxy_environment_enabled();
void set_proxy_environment_enabled(int enabled);

// 1 when `url` ("http://user:password@host:port/"; scheme, credentials, port and path optional, the port
// 1080 when none is given, as curl has it) names a proxy, put in `proxy`; else 0. Only http:// proxies.
int parse_proxy_url(const char* url, http_proxy* proxy);

// 1 when `host` is exempt by the no_proxy `list`.
int no_proxy_matches(const char* list, const char* host);

// Which proxy a download from `host` goes through (proxy filled): 1; none: 0; -1 when the variable holds
// something that is not a proxy URL (the fetch then fails rather than go round the player's proxy).
int proxy_for_host(const char* host, int use_tls, http_proxy* proxy);

// Asks the proxy, over the plain connection `descriptor`, for a tunnel to host:port ("CONNECT") within
// `ms` milliseconds. 1 when it answered 2xx; otherwise logs why (refused with its status, 407, closed,
// timed out) and answers 0. The descriptor stays open either way.
int open_proxy_tunnel(int descriptor, const http_proxy& proxy, const char* host, int port, int ms);
