/*
 * Runs a one-thread loopback HTTP proxy. The constructor binds a system-chosen port and starts
 * serve() on a thread; serve() accepts one client at a time and passes it to handle(). handle()
 * reads the header block, records it, then refuses, tunnels or forwards the request through
 * relay(). The polls in serve, read_head and relay also watch stop_pipe_, so the destructor's
 * single byte makes them return and the thread can be joined. requests_ is shared with the test
 * thread and guarded by mutex_.
 */
#include "testing/scripted_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// A blocking connection to "host:port" (host may be "[v6]"), or -1.
int connect_to(const std::string& authority) {
    // The last colon splits host from port, so "[::1]:443" gives host "[::1]" and port "443"; the
    // brackets are then stripped for getaddrinfo.
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    std::string host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), authority.substr(colon + 1).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a failed
        // or zero send abandons the rest without a report.
        ssize_t w = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) {
            return;
        }
        sent += static_cast<size_t>(w);
    }
}

}  // namespace

scripted_proxy::scripted_proxy(std::string refusal, std::string upstream)
    : refusal_(std::move(refusal)), upstream_(std::move(upstream)) {
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("scripted_proxy: pipe failed");
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("scripted_proxy: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, once port_ is known, so a client may connect as soon as the
    // constructor returns; the listen backlog of 8 holds clients that arrive while one is served.
    thread_ = std::thread([this] { serve(); });
}

scripted_proxy::~scripted_proxy() {
    char byte = 0;
    // The byte is never read, so stop_pipe_[0] stays readable and every later poll on it returns
    // at once.
    while (write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

std::vector<std::string> scripted_proxy::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void scripted_proxy::serve() {
    for (;;) {
        pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(entries, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (entries[1].revents != 0) {
            return;
        }
        if (entries[0].revents != 0) {
            int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // handle runs on this same thread, so a second client waits in the backlog until
                // the first one's relay ends.
                handle(client);
                close(client);
            }
        }
    }
}

// Reads up to and including the empty line, byte by byte, so that nothing behind it is taken.
bool scripted_proxy::read_head(int fd, std::string& head) {
    // A head that reaches 65536 bytes without its empty line makes this return false, and handle
    // then records nothing.
    while (head.size() < 65536) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(entries, 2, -1) < 0 || entries[1].revents != 0) {
            return false;
        }
        char c;
        if (read(fd, &c, 1) != 1) {
            return false;
        }
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
            return true;
        }
    }
    return false;
}

void scripted_proxy::handle(int client) {
    std::string head;
    if (!read_head(client, head)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
    }
    std::string line = head.substr(0, head.find("\r\n"));
    size_t space = line.find(' ');
    // The target is the text between the first and last spaces of the request line: "CONNECT
    // host:443 HTTP/1.1" gives "host:443".
    std::string target = line.substr(space + 1, line.rfind(' ') - space - 1);
    if (!refusal_.empty()) {
        send_all(client, refusal_);
        return;
    }
    // With no refusal, a CONNECT dials the target or upstream_, then answers 200 and relays raw
    // bytes, or answers 502 when the dial fails.
    if (line.compare(0, 8, "CONNECT ") == 0) {
        int server = connect_to(upstream_.empty() ? target : upstream_);
        send_all(client, server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                     : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        if (server >= 0) {
            relay(client, server);
            close(server);
        }
        return;
    }
    // "http://host:port/path": to host:port, the request as it came.
    std::string authority =
        target.compare(0, 7, "http://") == 0 ? target.substr(7, target.find('/', 7) - 7) : "";
    if (authority.find(':') == std::string::npos || authority.back() == ']') {
        authority += ":80";
    }
    int server = connect_to(upstream_.empty() ? authority : upstream_);
    if (server < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // The recorded head is forwarded unchanged, absolute target included, before the rest is
    // relayed.
    send_all(server, head);
    relay(client, server);
    close(server);
}

// Passes bytes both ways until either side ends or resets, then ends both (a reset is passed on).
void scripted_proxy::relay(int a, int b) {
    char buffer[16384];
    for (;;) {
        pollfd entries[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(entries, 3, -1) < 0 || entries[2].revents != 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            int from = i == 0 ? a : b;
            int to = i == 0 ? b : a;
            // A read of zero is an orderly close and ends the relay normally. A negative read,
            // such as one caused by a reset, first sets a zero linger on the other socket, so its
            // close sends a reset too.
            ssize_t r = read(from, buffer, sizeof buffer);
            if (r <= 0) {
                if (r < 0) {
                    linger reset{1, 0};
                    setsockopt(to, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                return;
            }
            send_all(to, std::string(buffer, static_cast<size_t>(r)));
        }
    }
}
