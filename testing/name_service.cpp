/*
 * Test fixtures that change name lookup and TCP reachability for the test's namespaces. bound_file
 * bind-mounts a temporary file over a system path. silent_resolver opens a UDP socket on the
 * loopback DNS port and uses two such mounts to point the resolver at it. dropped_port installs an
 * nftables table through the nft command. Each constructor records whether it succeeded, and each
 * destructor undoes only what succeeded.
 */
#include "testing/name_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "testing/process.h"

bound_file::bound_file(const std::string& path, const std::string& lines) : path_(path) {
    std::string file = dir_.file("bound");
    write_file(file, lines);
    ok_ = mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The destructor body runs before members are destroyed, so the mount is removed before dir_
// deletes the file it shows.
bound_file::~bound_file() {
    if (ok_) {
        umount(path_.c_str());
    }
}

namespace {

int silent_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

}  // namespace

silent_resolver::silent_resolver()
    : fd_(silent_socket()),
      hosts_("/etc/hosts", "127.0.0.1 localhost\n"),
      resolv_("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n") {}

silent_resolver::~silent_resolver() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool silent_resolver::wait_query(int ms) {
    pollfd entry{fd_, POLLIN, 0};
    return poll(&entry, 1, ms) == 1;
}

dropped_port::dropped_port(const std::string& address, int port) {
    static std::atomic<int> serial{0};
    // The counter gives each object in the process its own table, for example test_drop_0 then
    // test_drop_1, so deleting one table leaves the others in place.
    table_ = "test_drop_" + std::to_string(serial++);
    bool v6 = address.find(':') != std::string::npos;
    std::string rule =
        std::string(v6 ? "ip6" : "ip") + " daddr " + address + " tcp dport " + std::to_string(port) + " drop";
    process_result r =
        run_process({"/usr/sbin/nft", "add table inet " + table_ + "; add chain inet " + table_ +
                                          " input { type filter hook input priority 0; }; add rule inet " +
                                          table_ + " input " + rule});
    ok_ = r.exit_status == 0;
}

dropped_port::~dropped_port() {
    if (ok_) {
        run_process({"/usr/sbin/nft", "delete table inet " + table_});
    }
}
