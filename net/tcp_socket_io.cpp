// Reads and writes of the connected kest_tcp_socket, through its TLS layer when it has one.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <unistd.h>

#include <cerrno>

#include "net/tcp_socket.h"
#include "net/tls_call.h"
#include "support/debug_log.h"
#include "support/monotonic_clock.h"

namespace {

// A peer that ends the stream without a close-notify: the TLS library reports that as an error of its
// own (older ones as a system-call error with errno 0); either way the peer finished, nothing broke.
bool is_bare_end_of_stream(int error) {
    if (error == SSL_ERROR_SYSCALL) {
        return network_error_from_errno() == net_error_none && ERR_peek_error() == 0;
    }
    return error == SSL_ERROR_SSL && ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_SSL &&
           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

int kest_tcp_socket::nonblocking_read(void* buffer, int size) {
    if (state != state_connected) {
        read_error = net_error_not_connected;
        return -1;
    }
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    if (ssl != nullptr) {
        prepare_tls_call();
        int r = SSL_read(ssl, buffer, size);
        if (r > 0) {
            return r;
        }
        int error = SSL_get_error(ssl, r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            return 0;
        }
        if (error == SSL_ERROR_ZERO_RETURN || is_bare_end_of_stream(error)) {
            read_error = 0;
        } else {
            debug_log_line(3, "Unexpected ssl close in kest_tcp_socket::nonblocking_read().");
            read_error = net_error_connection_reset;
            log_tls_error(error);
        }
        close();
        return -1;
    }
    int r = socket.read_some(buffer, size);
    if (r > 0) {
        return r;
    }
    if (r == 0) {
        read_error = 0;
        close();
        return -1;
    }
    read_error = r;
    if (is_transient_network_error(r)) {
        return 0;
    }
    close();
    return -1;
}

int kest_tcp_socket::read_with_timeout(void* buffer, int size, int ms) {
    if (state != state_connected) {
        read_error = net_error_not_connected;
        return -1;
    }
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    // Read before waiting: a busy stream then costs one system call per block instead of a wait and a
    // read, and a TLS session may hold decrypted bytes that the descriptor no longer shows as readable.
    int first = nonblocking_read(buffer, size);
    if (first != 0) {
        return first;
    }
    int64_t start = monotonic_ms();
    int left = ms;
    for (;;) {
        int ready = 0;
        int waited = socket.wait_ready(wait_readable | wait_exception, left, &ready);
        if (waited < 0) {
            if (is_transient_network_error(waited)) {
                return 0;
            }
            read_error = waited;
            close();
            return -1;
        }
        if (waited == 0) {
            return 0;
        }
        if (ready & wait_exception) {
            read_error = net_error_connection_reset;
            close();
            return -1;
        }
        int r = nonblocking_read(buffer, size);
        // A TLS record that carried no data (a session ticket, say) leaves the time that is left to wait.
        if (r != 0 || ssl == nullptr) {
            return r;
        }
        if (ms >= 0) {
            left = static_cast<int>(ms - (monotonic_ms() - start));
            if (left <= 0) {
                return 0;
            }
        }
    }
}

int kest_tcp_socket::nonblocking_write(const void* data, int length) {
    if (state != state_connected) {
        write_error = net_error_not_connected;
        return -1;
    }
    if (data == nullptr || length <= 0) {
        return 0;
    }
    if (ssl != nullptr) {
        prepare_tls_call();
        int r = SSL_write(ssl, data, length);
        if (r > 0) {
            return r;
        }
        int error = SSL_get_error(ssl, r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            return 0;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            write_error = 0;
            debug_log_line(3, "Clean SSL shutdown in kest_tcp_socket::nonblocking_write().");
        } else {
            write_error = net_error_connection_reset;
            debug_log_line(3, "Unexpected ssl close in kest_tcp_socket::nonblocking_write().");
        }
        close();
        return -1;
    }
    int r = socket.write_some(data, length);
    if (r >= 0) {
        return r;
    }
    write_error = r;
    if (is_transient_network_error(r)) {
        return 0;
    }
    close();
    return -1;
}

int kest_tcp_socket::write_with_timeout(const void* data, int length, int ms) {
    if (state != state_connected) {
        write_error = net_error_not_connected;
        return -1;
    }
    if (data == nullptr || length <= 0) {
        return 0;
    }
    int ready = 0;
    int waited = socket.wait_ready(wait_writable | wait_exception, ms, &ready);
    if (waited < 0) {
        write_error = net_error_unknown;
        close();
        return -1;
    }
    if (waited == 0) {
        return 0;
    }
    if (ready & wait_exception) {
        write_error = net_error_connection_reset;
        close();
        return -1;
    }
    if (ready & wait_writable) {
        return nonblocking_write(data, length);
    }
    return 0;
}
