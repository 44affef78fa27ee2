// The connection race over a host's addresses.
#include "net/address_race.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket_primitives.h"
#include "support/bounded_string.h"
#include "support/debug_log.h"
#include "support/monotonic_clock.h"

namespace {

// A connect under way: its socket and the index of its address in list_, kept so logs and the
// winner can name that address.
struct attempt {
    int descriptor;
    int index;
};

// Used once through run(). The destructor closes any socket still pending when the race object
// goes away.
class race {
  public:
    // The deadline is absolute on the monotonic clock. With ms 5000 at time 1000 it is 6000. A
    // negative ms gives -1, meaning no deadline.
    race(const char* host, const host_address_list& list, int ms, int delay_ms)
        : host_(host), list_(list), delay_ms_(delay_ms), deadline_(ms >= 0 ? monotonic_ms() + ms : -1) {}
    ~race() {
        for (int i = 0; i < pending_; ++i) {
            close(attempts_[i].descriptor);
        }
    }

    address_race_result run() {
        int64_t next_start = monotonic_ms();
        // Runs until a socket connects, or until no address is left to start and none is pending.
        while (result_.descriptor < 0 && (next_ < list_.count || pending_ > 0)) {
            int64_t now = monotonic_ms();
            if (deadline_ >= 0 && now >= deadline_) {
                abandon_all("failed", "timeout");
                result_.error = net_error_timeout;
                break;
            }
            // The next address starts once its delay is over, or at once when nothing is pending.
            // Waiting with no socket to poll would only burn the delay. With delay 250 and a first
            // attempt pending since 0, the second starts at 250 unless the first fails earlier.
            if (next_ < list_.count && (now >= next_start || pending_ == 0)) {
                // A started attempt holds the next one back for delay_ms_. One that failed at once
                // lets the next start on the next pass.
                next_start = start(next_++) ? now + delay_ms_ : now;
                continue;
            }
            // While addresses remain, the wait ends at next_start. Otherwise it lasts until an
            // attempt finishes or the deadline passes.
            if (wait(next_ < list_.count ? next_start : -1)) {
                next_start = monotonic_ms();  // an attempt failed: the next one starts at once
            }
        }
        // The other attempts are closed and logged as abandoned.
        if (result_.descriptor >= 0) {
            abandon_all("abandoned", "another address answered first");
        }
        return result_;
    }

  private:
    void log_attempt(int index, const char* outcome, const char* why) {
        char where[64];
        format_socket_address(list_.addresses[index], where, sizeof where);
        bounded_string name(host_);
        debug_log_line(1, "Warning in race_connect(), connecting to '%s' at %s %s: %s.", name.c_str(), where,
                       outcome, why);
    }

    void win(int descriptor, int index) {
        result_.descriptor = descriptor;
        result_.winner = index;
    }

    // Starts a connect to address `index`: true when it is under way (or connected at once).
    bool start(int index) {
        const sockaddr_storage& address = list_.addresses[index];
        ++result_.attempts;
        // Non-blocking, so connect returns at once with "in progress" instead of holding the race
        // up.
        int descriptor = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (descriptor < 0) {
            return fail(index, network_error_from_errno());
        }
        // A connect that completes at once wins immediately; the loop then ends on its next check.
        if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address),
                    socket_address_length(address)) == 0) {
            win(descriptor, index);
            return true;
        }
        int32_t code = network_error_from_errno();
        if (code != net_error_in_progress) {
            close(descriptor);
            return fail(index, code);
        }
        attempts_[pending_++] = {descriptor, index};
        return true;
    }

    // Each failure overwrites result_.error, so without a winner the result holds the last
    // failure.
    bool fail(int index, int32_t code) {
        result_.error = code;
        log_attempt(index, "failed", network_error_description(code));
        return false;
    }

    // Waits for a pending connect to finish, until `until` (or the deadline). True when one failed.
    bool wait(int64_t until) {
        // The wait is capped at the deadline; until -1 means no limit of its own.
        if (deadline_ >= 0 && (until < 0 || until > deadline_)) {
            until = deadline_;
        }
        pollfd entries[host_address_list::max_addresses];
        for (int i = 0; i < pending_; ++i) {
            entries[i] = {attempts_[i].descriptor, POLLOUT, 0};
        }
        // Past times map to a 0 ms poll and no limit to -1. For example, until 1250 at time 1100
        // gives 150 ms.
        int64_t left = until < 0 ? -1 : until - monotonic_ms();
        int ready = poll(entries, static_cast<nfds_t>(pending_),
                         left < 0 ? (until < 0 ? -1 : 0) : static_cast<int>(left));
        // EINTR is treated like a timeout, and the caller's loop checks the clock again.
        if (ready < 0 && errno != EINTR) {
            int32_t code = network_error_from_errno();
            abandon_all("failed", network_error_description(code));
            result_.error = code;
            return false;
        }
        if (ready <= 0) {
            return false;
        }
        bool failed = false;
        // Walks backwards because each finished attempt is replaced by the last pending one. That
        // entry was already visited, and the lower entries still line up with entries[].
        for (int i = pending_ - 1; i >= 0; --i) {
            if (entries[i].revents == 0) {
                continue;
            }
            attempt done = attempts_[i];
            attempts_[i] = attempts_[--pending_];
            // A second socket ready in the same poll after a win is closed and logged as
            // abandoned.
            if (result_.descriptor >= 0) {
                close(done.descriptor);
                log_attempt(done.index, "abandoned", "another address answered first");
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            // An SO_ERROR of 0 on a writable socket means the connect succeeded.
            if (getsockopt(done.descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                win(done.descriptor, done.index);
                continue;
            }
            close(done.descriptor);
            // errno is set from SO_ERROR so network_error_from_errno maps the socket's own error.
            // Zero, which happens only when getsockopt failed, is reported as connection reset.
            errno = error;
            fail(done.index, error != 0 ? network_error_from_errno() : net_error_connection_reset);
            failed = true;
        }
        return failed;
    }

    void abandon_all(const char* outcome, const char* why) {
        for (int i = 0; i < pending_; ++i) {
            close(attempts_[i].descriptor);
            log_attempt(attempts_[i].index, outcome, why);
        }
        pending_ = 0;
    }

    const char* host_;
    const host_address_list& list_;
    int delay_ms_;
    int64_t deadline_;
    // The pending attempts are packed into the first pending_ entries.
    attempt attempts_[host_address_list::max_addresses];
    int pending_ = 0;
    int next_ = 0;
    address_race_result result_;
};

}  // namespace

address_race_result race_connect(const char* host, const host_address_list& list, int ms, int delay_ms) {
    // An empty list returns at once with a bad-argument error, no attempts started and no socket.
    if (list.count == 0) {
        address_race_result none;
        none.error = net_error_bad_argument;
        return none;
    }
    return race(host, list, ms, delay_ms).run();
}
