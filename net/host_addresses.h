// The addresses of one host: an IP literal stands for itself, a name is looked up for both families,
// and the result is put in the order connections are tried: families taking turns, starting with the
// family of the resolver's first answer, each family in the resolver's own order.
#pragma once

#include <sys/socket.h>

#include <cstdint>

struct host_address_list {
    static constexpr int max_addresses = 16;
    int count = 0;
    sockaddr_storage addresses[max_addresses] = {};

    // Appends `address` (IPv4 or IPv6) unless the list is full or already holds it; 1 when appended.
    int add(const sockaddr* address);
    // Sets the port (host byte order) of every address.
    void set_port(int port);
};

// The byte length of an IPv4 or IPv6 socket address.
socklen_t socket_address_length(const sockaddr_storage& address);

// Writes "127.0.0.1:80" or "[::1]:80" into `text` (at most `size` bytes with the NUL).
void format_socket_address(const sockaddr_storage& address, char* text, int size);

// 1 when `host` is an IP literal (a dotted quad, or an IPv6 address, bare or in brackets); its address
// then goes to `address` (port 0) when that is not null.
int parse_ip_literal(const char* host, sockaddr_storage* address);

// `host` without the brackets of an IPv6 literal, into `name` of `size` bytes: "[::1]" gives "::1".
void host_without_brackets(const char* host, char* name, int size);

// Puts `list` in the order to try: the first address's family first, then the families alternate, and
// within a family the order stays as it was.
void interleave_families(host_address_list* list);

enum host_lookup_result : int32_t {
    host_lookup_found = 1,
    host_lookup_unknown = 0,     // the name has no address (or cannot be looked up)
    host_lookup_timed_out = -1,  // the resolver gave no answer within the time
    host_lookup_busy = -2,       // not asked: earlier look-ups still wait for a resolver that does not answer
};

// The addresses of `host` for `port` in the order to try. A literal is its own single address and never
// reaches the resolver; a name is looked up (see lookup_host_name) for at most `ms` milliseconds.
host_lookup_result resolve_host_addresses(const char* host, int port, int ms, host_address_list* list);
