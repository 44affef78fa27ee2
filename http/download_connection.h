// How one download reaches its server: straight to the host, racing its addresses (an IP literal is
// its only address), or through the proxy the environment names for it (see http_proxy.h): a plain
// connection to the proxy for HTTP, with requests in absolute form, or a CONNECT tunnel for TLS, the
// server's certificate then checked through the tunnel as on a direct connection. Looking up the name,
// connecting and the TLS handshake all share one time limit.
#pragma once

#include <cstdint>

#include "http/http_proxy.h"
#include "net/host_addresses.h"
#include "net/tcp_socket.h"
#include "support/bounded_string.h"

class download_connection {
  public:
    enum outcome {
        connected,
        unresolved,    // the host's name has no address, or the resolver did not answer in time
        failed,        // no address of the host could be connected (or its TLS handshake failed)
        proxy_failed,  // the proxy could not be reached, or it gave no tunnel
    };

    download_connection() = default;
    download_connection(const download_connection&) = delete;
    download_connection& operator=(const download_connection&) = delete;

    // Connects `socket`, whose TLS settings are made, to host:port within `ms` milliseconds (negative:
    // no limit). The addresses tried go to `addresses` (the proxy's, through a proxy). Logs why it failed.
    outcome open(kest_tcp_socket& socket, const char* host, int port, int use_tls, int ms,
                 host_address_list* addresses);

    // What a request for `path` from host:port names: the path itself, or to a plain HTTP proxy the whole
    // URL. Valid until the next call.
    const char* request_target(const char* host, int port, const char* path);
    // Header lines a request to a plain HTTP proxy carries (its authorization), or null.
    const char* proxy_headers() const;
    // 1 when the last open went through a proxy.
    int via_proxy() const { return via_proxy_; }
    const http_proxy& proxy() const { return proxy_; }

    // The network error code of a failed connect (to the host, or to the proxy).
    int32_t connect_error = 0;

  private:
    outcome fail_lookup(const char* name, host_lookup_result result, int ms);

    http_proxy proxy_;
    int via_proxy_ = 0;
    int plain_proxy_ = 0;
    bounded_string target_;
};
