// What every call into a TLS session does first.
#pragma once

#include <openssl/err.h>

#include <cerrno>

// What TLS calls leave in errno is only meaningful if it was clear before; the error queue must be
// empty for SSL_get_error() to be reliable.
inline void prepare_tls_call() {
    ERR_clear_error();
    errno = 0;
}
