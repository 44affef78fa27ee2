/*
 * Reads the run's comma-separated host list into fixed storage, remembers which hosts are passed
 * over, and decides whether a downloader's failure counts against its host. `parse` copies each
 * name into `storage_` and points `names_` at the copy. `set_single` stores the caller's pointer
 * as it is. `next_usable` and `pass_over` share `passed_over_`, and `pass_over` never leaves the
 * list without a usable host.
 */
#include "updater/update_hosts.h"

#include <cstring>

#include "http/http_downloader.h"
#include "net/socket_primitives.h"
#include "support/debug_log.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

int update_host_list::parse(const char* text) {
    // The count is reset first, so a refused list leaves no hosts behind.
    count_ = 0;
    if (text == nullptr) {
        return 0;
    }
    for (const char* p = text;;) {
        while (is_blank(*p)) {
            ++p;
        }
        // The name ends at the next comma or at the end of the text. For example, with " a ,b" the
        // pointer starts at "a ,b", so length is 2 and kept is 1 once the trailing blank is
        // trimmed.
        size_t length = strcspn(p, ",");
        size_t kept = length;
        while (kept > 0 && is_blank(p[kept - 1])) {
            --kept;
        }
        bool bad_byte = false;
        for (size_t i = 0; i < kept; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            // Blanks are trimmed only at the edges, so a space, tab or other byte at or below
            // 0x20, or DEL (0x7F), inside a name refuses it ("a b").
            bad_byte = bad_byte || c <= 0x20 || c == 0x7F;
        }
        // Any bad name refuses the whole list. An empty name between commas, before a leading
        // comma, or after a trailing comma has kept == 0. Reaching `count_ == max_hosts` here
        // means a 17th name.
        if (kept == 0 || kept > static_cast<size_t>(max_name_length) || bad_byte || count_ == max_hosts) {
            count_ = 0;
            return 0;
        }
        memcpy(storage_[count_], p, kept);
        storage_[count_][kept] = '\0';
        names_[count_] = storage_[count_];
        passed_over_[count_] = false;
        ++count_;
        if (p[length] == '\0') {
            return 1;
        }
        // The pointer skips the comma, so the loop starts again on the next name.
        p += length + 1;
    }
}

void update_host_list::set_single(const char* host) {
    // Only the pointer is kept, so the caller's string must outlive the list. The older entries
    // stay in place but are hidden by `count_`.
    names_[0] = host;
    passed_over_[0] = false;
    count_ = 1;
}

int update_host_list::next_usable(int from) const {
    for (int i = from < 0 ? 0 : from; i < count_; ++i) {
        if (!passed_over_[i]) {
            return i;
        }
    }
    return -1;
}

int update_host_list::pass_over(int index, const char* cause) {
    // An index out of range or one already passed over returns 0 without a log line.
    if (index < 0 || index >= count_ || passed_over_[index]) {
        return 0;
    }
    int usable = 0;
    for (int i = 0; i < count_; ++i) {
        usable += passed_over_[i] ? 0 : 1;
    }
    // The host at `index` is usable, so fewer than two usable hosts means it is the last one, and
    // it is kept.
    if (usable < 2) {
        return 0;
    }
    passed_over_[index] = true;
    debug_log_line(1,
                   "Warning in update_host_list::pass_over(), passing over update host '%s' for the rest "
                   "of this run: %s.",
                   names_[index], cause);
    return 1;
}

bool host_failure_cause(const kest_http_downloader& downloader, bounded_string& cause) {
    // The cause is cleared first, so a false return leaves it empty.
    cause.clear();
    switch (downloader.failure) {
        case kest_http_downloader::failure_unresolved:
            cause.append("its name cannot be resolved");
            return true;
        case kest_http_downloader::failure_connect: {
            // A refused certificate or handshake ends the connect as a reset (the socket logs why).
            bool handshake = downloader.use_tls && downloader.connect_error == net_error_connection_reset;
            const char* why = downloader.connect_error == net_error_timeout ? "connecting timed out"
                              : handshake                                   ? "its TLS handshake failed"
                                          : network_error_description(downloader.connect_error);
            // Every address of the host was tried before the connect failed (the log names each).
            if (!handshake && downloader.addresses.count > 1) {
                cause.append_printf("none of its %d addresses answered (the last: %s)",
                                    downloader.addresses.count, why);
            } else {
                cause.append(why);
            }
            return true;
        }
        case kest_http_downloader::failure_timeout:
            cause.append("it timed out");
            return true;
        case kest_http_downloader::failure_status:
            // Only 500 to 599 count against the host; 404 and 600 return false.
            if (downloader.status >= 500 && downloader.status <= 599) {
                cause.append_printf("it answered %d", downloader.status);
                return true;
            }
            return false;
        default:
            return false;
    }
}
