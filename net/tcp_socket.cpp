// The non-blocking client socket with its optional TLS layer: connecting and the TLS handshake (reads and
// writes are in tcp_socket_io.cpp).
#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "net/host_addresses.h"
#include "net/ssl_startup.h"
#include "net/tls_call.h"
#include "net/tls_send_bio.h"
#include "support/bounded_string.h"
#include "support/debug_log.h"
#include "support/monotonic_clock.h"

namespace {

// Sends `name` as the server name and makes the session accept only a certificate for it: a host name, or
// for an IP literal (IPv6 bare or in brackets), that address (an address is never sent as a server name).
bool expect_peer(SSL* ssl, const char* name) {
    // An empty or null name makes ssl_try_connect fail the connect, so a verifying context always
    // needs a peer name.
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    // Only whether the name is an address matters here; the parsed value is not wanted, hence the
    // null output.
    if (parse_ip_literal(name, nullptr)) {
        char bare[INET6_ADDRSTRLEN + 2];
        // The certificate is then matched against the bare address, e.g. "[::1]" is checked as
        // "::1", and no SNI is sent for it.
        host_without_brackets(name, bare, sizeof bare);
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare) == 1;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The same name goes out as SNI and is the name the certificate must carry; if setting SNI
    // fails, the check is not set either.
    return SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
}

}  // namespace

// ERR_get_error removes the oldest queued entry, so each call reports and consumes one error; the
// text is cut to 256 bytes and `code` follows it, e.g. "... - err code 1.".
void log_tls_error(int code) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    char message[1024];
    snprintf(message, sizeof message, "%s - err code %d.", text, code);
    debug_log_line(3, "%s", message);
}

// The log marks an owner that never called close(); SSL_free ignores null, so a socket that never
// made a session needs no check.
kest_tcp_socket::~kest_tcp_socket() {
    if (socket.descriptor != -1) {
        debug_log_line(1, "Error in ~kest_tcp_socket(), socket not closed.");
        socket.close_descriptor();
    }
    SSL_free(ssl);
}

// Only while unconnected, since the flag decides what ssl_try_connect does once TCP is up. A
// second call logs the fixed message below but still returns 1.
int kest_tcp_socket::enable_ssl() {
    if (state != state_unconnected) {
        debug_log_line(1, "Error in kest_tcp_socket::enable_ssl(), socket not in unconnected state.");
        return 0;
    }
    if (ssl_enabled) {
        debug_log_line(
            1, "Error in kest_server_socket_writeable::make_ssl_capable(), socket already SSL enabled.");
    }
    ssl_enabled = 1;
    return 1;
}

// Reads and writes pick TLS by whether `ssl` is set, not by ssl_enabled, so the pointer must be
// freed and nulled here for the next connection to be plain.
int kest_tcp_socket::disable_ssl() {
    if (state != state_unconnected) {
        debug_log_line(1, "Error in kest_tcp_socket::disable_ssl(), socket not in unconnected state.");
        return 0;
    }
    ssl_enabled = 0;
    SSL_free(ssl);
    ssl = nullptr;
    return 1;
}

// The code is stored before close(), which leaves the error fields alone; the constant -1 lets
// callers return this directly.
int kest_tcp_socket::abandon_connect(int32_t code) {
    write_error = code;
    close();
    return -1;
}

// Whatever step failed, the reason is -21; only the logged message tells which step it was.
int kest_tcp_socket::fail_connect(const char* message) {
    debug_log_line(1, "%s", message);
    return abandon_connect(net_error_connection_reset);
}

// SO_ERROR holds the outcome of the non-blocking connect. Putting it into errno lets the one table
// map it, e.g. ECONNREFUSED to -40 as the refused-connect test expects; a failing getsockopt maps
// its own errno instead.
int32_t kest_tcp_socket::pending_connect_error() {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket.descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return network_error_from_errno();
    }
    if (error == 0) {
        return 0;
    }
    errno = error;
    return network_error_from_errno();
}

int kest_tcp_socket::start_nonblocking_connect(const sockaddr_in& target, int port) {
    // The mask 2|4 refuses a second connect while one is under way, leaving that connect's
    // descriptor untouched.
    if (state & (state_connecting | state_tls_handshake)) {
        write_error = net_error_in_progress;
        return -1;
    }
    if (state == state_connected) {
        write_error = net_error_already_connected;
        return -1;
    }
    // The port is checked before any socket is made, so a bad port leaves the socket as it was.
    if (port < 0 || port > 65535) {
        write_error = net_error_bad_argument;
        return -1;
    }
    // A descriptor still open here, such as one a failed polled handshake left for its owner, is
    // closed with a log rather than leaked.
    if (socket.descriptor != -1) {
        debug_log_line(1, "Error in kest_tcp_socket::start_nonblocking_connect(), socket not closed.");
        socket.close_descriptor();
    }
    if (!socket.create_stream(AF_INET, SOCK_STREAM, 0)) {
        debug_log_line(1,
                       "Error in kest_tcp_socket::start_nonblocking_connect(), unable to create new socket?");
        write_error = net_error_out_of_descriptors;
        return -1;
    }
    state = state_connecting;
    address = target;
    // The port is stored in network byte order and the family forced to AF_INET whatever `target`
    // held.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_family = AF_INET;
    // Non-blocking before connect(), so connect() answers EINPROGRESS at once instead of waiting
    // for the peer.
    socket.set_nonblocking();
    int r = socket.connect_to(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // An immediate success, possible on loopback, goes straight on to TLS or to connected; EISCONN
    // counts as done.
    if (r == 0 || r == net_error_already_connected) {
        write_error = 0;
        return ssl_try_connect(0);
    }
    write_error = r;
    // EINPROGRESS is the normal answer of a non-blocking connect: the result arrives as writability.
    if (is_transient_network_error(r) || r == net_error_already_done) {
        state = state_connecting;
        return 0;
    }
    // Any other code, e.g. -40 for a refusal known at once, closes the socket; the code is
    // returned and also kept in write_error.
    close();
    return r;
}

int kest_tcp_socket::connect_with_timeout(const sockaddr_in& target, int port, int ms) {
    // Taken before the TCP connect so both phases share one budget: with ms 300 and a TCP wait of
    // 100, the handshake gets about 200.
    int64_t start = monotonic_ms();
    int r = start_nonblocking_connect(target, port);
    if (r == 1) {
        return 1;
    }
    if (r < 0) {
        return -1;
    }
    // The state may already be 4 when the TCP connect finished at once and the handshake must
    // wait; that case goes straight to finish_handshake.
    if (state == state_connecting) {
        int ready = 0;
        // The TCP part may use the whole limit; the handshake's share is computed from `start`
        // afterwards.
        int waited = socket.wait_ready(wait_writable | wait_exception, ms, &ready);
        if (waited < 0) {
            // A failed wait is recorded as -1, not as the wait's own code.
            return abandon_connect(net_error_unknown);
        }
        if (waited == 0) {
            return abandon_connect(net_error_timeout);
        }
        if ((ready & wait_exception) || !(ready & wait_writable)) {
            return abandon_connect(net_error_connection_reset);
        }
        // Writable also means refused: the kernel's record of the connect tells which.
        int32_t pending = pending_connect_error();
        if (pending != 0) {
            return abandon_connect(pending);
        }
        r = ssl_try_connect(0);
        if (r == 1) {
            return 1;
        }
        // Result 0 with state 2 means SSL_new failed: the socket stays connecting with its
        // descriptor open and no session.
        if (r == 0 && state != state_tls_handshake) {
            return 0;  // no TLS session could be allocated
        }
        // ssl_retry_connect leaves a failed handshake in state 4; closing here means a -1 from
        // this path always comes with a closed socket.
        if (r < 0) {
            if (state != state_unconnected) {
                close();
            }
            return -1;
        }
    }
    return finish_handshake(start, ms);
}

int kest_tcp_socket::connect_adopted(int descriptor, int ms) {
    int64_t start = monotonic_ms();
    // The descriptor is owned by this call either way, so it is closed when the socket is busy;
    // the socket's own connection stays as it was.
    if (state != state_unconnected) {
        ::close(descriptor);
        write_error = state == state_connected ? net_error_already_connected : net_error_in_progress;
        return -1;
    }
    socket.close_descriptor();
    // The descriptor is taken as already connected: there is no wait for writability before TLS.
    socket.descriptor = descriptor;
    // State 2 is what ssl_try_connect requires before it starts a handshake.
    state = state_connecting;
    write_error = 0;
    int r = ssl_try_connect(0);
    // 1 is a plain or finished connect; 0 with state 2 means no session could be made.
    if (r == 1 || (r == 0 && state != state_tls_handshake)) {
        return r;
    }
    if (r < 0) {
        if (state != state_unconnected) {
            close();
        }
        return -1;
    }
    return finish_handshake(start, ms);
}

int kest_tcp_socket::finish_handshake(int64_t start_ms, int ms) {
    // Each pass recomputes the time left from start_ms: with ms 300 and 250 gone it waits at most
    // 50, and at 300 or more it gives -41. A negative ms waits without limit (left -1).
    while (state == state_tls_handshake) {
        int left = -1;
        if (ms >= 0) {
            int64_t remaining = ms - (monotonic_ms() - start_ms);
            if (remaining <= 0) {
                return abandon_connect(net_error_timeout);
            }
            left = static_cast<int>(remaining);
        }
        int ready = 0;
        // The direction comes from the last WANT_READ or WANT_WRITE that ssl_retry_connect
        // recorded.
        int waited = socket.wait_ready(handshake_wants_write_ ? wait_writable : wait_readable, left, &ready);
        if (waited < 0) {
            // Here the wait's own error code is kept, unlike in connect_with_timeout.
            return abandon_connect(waited);
        }
        if (waited == 0) {
            return abandon_connect(net_error_timeout);
        }
        // One SSL_connect step per wake-up; a 0 result loops for the next wait.
        int r = ssl_retry_connect();
        if (r < 0) {
            close();
            return -1;
        }
    }
    // The loop ends only when the state leaves 4, which after a 1 from ssl_retry_connect is 8.
    return state == state_connected ? 1 : -1;
}

// A single step that never blocks: the wait below has a zero timeout.
int kest_tcp_socket::poll_connect() {
    if (state == state_connected) {
        write_error = net_error_already_connected;
        return -1;
    }
    if (state == state_tls_handshake) {
        // One more handshake step; a failure leaves state 4 and the descriptor for the owner to
        // close.
        return ssl_retry_connect();
    }
    if (state != state_connecting) {
        write_error = net_error_not_connected;
        return -1;
    }
    int ready = 0;
    int waited = socket.wait_ready(wait_writable | wait_exception, 0, &ready);
    if (waited < 0) {
        write_error = waited;
        // A transient wait error such as an interrupted call keeps the connect in progress, with
        // the code in write_error.
        if (is_transient_network_error(waited)) {
            return 0;
        }
        close();
        return -1;
    }
    if (waited == 0) {
        return 0;
    }
    if (ready & wait_exception) {
        return abandon_connect(net_error_connection_reset);
    }
    // Neither writable nor an exception yet: still in progress.
    if (!(ready & wait_writable)) {
        return 0;
    }
    int32_t pending = pending_connect_error();
    if (pending != 0) {
        return abandon_connect(pending);
    }
    // Writable with no recorded error: TCP is up, so TLS starts or the socket becomes connected.
    return ssl_try_connect(0);
}

// Only state 2 is polled; a handshake in state 4 is returned unchanged for the owner to continue
// with poll_connect. poll_connect's result is dropped, so a failure shows as state 1.
int kest_tcp_socket::update_connect_state() {
    if (state == state_connecting) {
        poll_connect();
    }
    return state;
}

int kest_tcp_socket::ssl_try_connect(int blocking) {
    if (!ssl_enabled) {
        state = state_connected;
        return 1;
    }
    // A finished TCP connect or an adopted descriptor leaves state 2; called in any other state,
    // it closes the socket.
    if (state != state_connecting) {
        return fail_connect("Error in kest_tcp_socket::ssl_try_connect(), socket not in connecting state.");
    }
    // A session from an earlier connect is freed so each connect starts afresh.
    SSL_free(ssl);
    // The caller's verifying context when set, else the process-wide one from start-up.
    ssl = SSL_new(ssl_context != nullptr ? ssl_context : kest_ssl_context());
    if (ssl == nullptr) {
        debug_log_line(1,
                       "Unable to allocate SSL struct in kest_tcp_socket::ssl_try_connect(), did you run "
                       "kest_ssl_startup()?");
        log_tls_error(0);
        // Nothing is closed and the state stays 2, which is how callers tell this 0 from a
        // handshake in progress.
        return 0;
    }
    if (SSL_set_cipher_list(ssl, kest_ssl_cipher_list) != 1) {
        return fail_connect("Error in kest_tcp_socket::ssl_try_connect(), unable to set cipher list?");
    }
    // The server name is checked only with a verifying context; the process context checks no
    // certificate.
    if (ssl_context != nullptr && !expect_peer(ssl, ssl_peer_name)) {
        return fail_connect("Error in kest_tcp_socket::ssl_try_connect(), unable to set the server's name?");
    }
    // SSL_set_fd makes the library's socket BIOs for both directions; the writing one is replaced
    // next.
    if (SSL_set_fd(ssl, socket.descriptor) != 1) {
        return fail_connect("Error in kest_tcp_socket::ssl_try_connect(), set_fd failed?");
    }
    // The library's socket BIO writes with write(): a peer that has gone away would raise SIGPIPE.
    BIO* send_bio = new_tls_send_bio(socket.descriptor);
    if (send_bio == nullptr) {
        return fail_connect("Error in kest_tcp_socket::ssl_try_connect(), unable to make the send BIO?");
    }
    // set0 hands the BIO to the session, which frees it with itself.
    SSL_set0_wbio(ssl, send_bio);
    // A write that returned 0 is retried with the rest of the caller's data, from wherever it now is.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Set before the first SSL_connect, so a WANT_* answer leaves the socket in the handshake
    // state.
    state = state_tls_handshake;
    if (!blocking) {
        return ssl_retry_connect();
    }
    // Blocking only for this one call; non-blocking mode is restored whatever the result.
    socket.set_blocking();
    int r = ssl_retry_connect();
    socket.set_nonblocking();
    return r;
}

int kest_tcp_socket::ssl_retry_connect() {
    // This method never closes the socket; callers choose whether to.
    if (ssl == nullptr) {
        debug_log_line(1, "Error in kest_tcp_socket::ssl_retry_connect(), NULL ssl context?");
        write_error = net_error_connection_reset;
        return -1;
    }
    prepare_tls_call();
    int r = SSL_connect(ssl);
    if (r > 0) {
        state = state_connected;
        return 1;
    }
    // 0 is a handshake the TLS protocol shut down; it is reported as a reset like other failures.
    if (r == 0) {
        debug_log_line(1,
                       "Warning in kest_tcp_socket::ssl_retry_connect(), SSL connect failed due to protocol "
                       "issue.");
        write_error = net_error_connection_reset;
        return -1;
    }
    int error = SSL_get_error(ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // Recorded for finish_handshake, which waits in this direction before the next step.
        handshake_wants_write_ = error == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    // The peer sent a close-notify during the handshake.
    if (error == SSL_ERROR_ZERO_RETURN) {
        debug_log_line(1, "Controlled ssl close in kest_tcp_socket::ssl_retry_connect(), bailing.");
    } else {
        debug_log_line(1, "SSL connect failed in kest_tcp_socket::ssl_retry_connect().");
        // Certificate and name details only apply when a verifying context was used.
        if (ssl_context != nullptr) {
            log_refused_peer();
        }
        log_tls_error(error);
    }
    write_error = net_error_connection_reset;
    return -1;
}

// Why a verified handshake failed, at level 1: the certificate check's verdict, or the TLS library's reason
// ("wrong version number" for a server that answered in plain text).
void kest_tcp_socket::log_refused_peer() {
    long verdict = SSL_get_verify_result(ssl);
    // X509_V_OK means the certificate passed, so the cause lies with the library; ERR_peek_error
    // leaves the entry queued for log_tls_error, which follows.
    const char* why = verdict != X509_V_OK ? X509_verify_cert_error_string(verdict)
                                           : ERR_reason_error_string(ERR_peek_error());
    bounded_string peer(ssl_peer_name);
    // `why` is null when neither source has a reason, hence the fallback text.
    debug_log_line(1, "Error in kest_tcp_socket::ssl_retry_connect(), TLS with '%s' failed: %s.", peer.c_str(),
                   why != nullptr ? why : "the connection ended during the handshake");
}

void kest_tcp_socket::close() {
    // The error fields and the session are left as they are, so a failure's reason can still be
    // read after close.
    state = state_unconnected;
    socket.close_descriptor();
}
