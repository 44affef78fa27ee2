// Host addresses: IP literals, the look-up of names and the order in which addresses are tried.
#include "net/host_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "net/name_lookup.h"
#include "net/socket_primitives.h"

namespace {

// Builds and orders the address lists that connections are tried from. add keeps a fixed-size,
// duplicate-free list of IPv4 and IPv6 entries, and set_port stamps one port on every entry.
// parse_ip_literal turns a dotted quad (through resolve_host) or bare or bracketed IPv6 text into
// a single address. resolve_host_addresses either uses that literal directly or asks
// lookup_host_name, then interleaves the families and sets the port last. same_address compares
// only the IP, never the port.
bool same_address(const sockaddr_storage& a, const sockaddr* b) {
    if (a.ss_family != b->sa_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    }
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

int host_address_list::add(const sockaddr* address) {
    // Any family other than IPv4 or IPv6 is refused, as is any address once all 16 slots are used;
    // 0 is returned in both cases.
    if (count == max_addresses || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        // Duplicates are judged by IP alone, so the same IP with another port is still dropped.
        if (same_address(addresses[i], address)) {
            return 0;
        }
    }
    sockaddr_storage& slot = addresses[count++];
    // The slot is zeroed first and then only the family's own structure is copied in, so no stale
    // bytes remain past a shorter IPv4 address.
    slot = sockaddr_storage{};
    memcpy(&slot, address, address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return 1;
}

void host_address_list::set_port(int port) {
    for (int i = 0; i < count; ++i) {
        // `port` is in host byte order; every entry gets the same network-order value.
        uint16_t network_port = htons(static_cast<uint16_t>(port));
        if (addresses[i].ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in&>(addresses[i]).sin_port = network_port;
        } else {
            reinterpret_cast<sockaddr_in6&>(addresses[i]).sin6_port = network_port;
        }
    }
}

socklen_t socket_address_length(const sockaddr_storage& address) {
    // Anything that is not IPv6 gets the IPv4 length.
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void format_socket_address(const sockaddr_storage& address, char* text, int size) {
    char ip[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const sockaddr_in6& a = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
        snprintf(text, static_cast<size_t>(size), "[%s]:%d", ip, ntohs(a.sin6_port));
        return;
    }
    const sockaddr_in& a = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    snprintf(text, static_cast<size_t>(size), "%s:%d", ip, ntohs(a.sin_port));
}

void host_without_brackets(const char* host, char* name, int size) {
    size_t length = strlen(host);
    // Brackets are stripped only when both are present: "[::1" and "::1]" are copied unchanged and
    // then fail inet_pton.
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
        ++host;
        length -= 2;
    }
    // Text that does not fit is cut to size-1 bytes so the NUL always fits.
    if (length >= static_cast<size_t>(size)) {
        length = static_cast<size_t>(size) - 1;
    }
    memcpy(name, host, length);
    name[length] = '\0';
}

int parse_ip_literal(const char* host, sockaddr_storage* address) {
    if (host == nullptr) {
        return 0;
    }
    sockaddr_storage parsed{};
    if (is_dotted_quad(host)) {
        sockaddr_in v4{};
        resolve_host(host, &v4);  // a dotted quad is converted, never looked up
        memcpy(&parsed, &v4, sizeof v4);
    } else {
        char bare[INET6_ADDRSTRLEN + 2];
        // Longer text could not be an IPv6 literal even with brackets. Rejecting it here also
        // means host_without_brackets never has to truncate.
        if (strlen(host) >= sizeof bare) {
            return 0;
        }
        host_without_brackets(host, bare, sizeof bare);
        sockaddr_in6 v6{};
        if (inet_pton(AF_INET6, bare, &v6.sin6_addr) != 1) {
            return 0;
        }
        v6.sin6_family = AF_INET6;
        memcpy(&parsed, &v6, sizeof v6);
    }
    if (address != nullptr) {
        *address = parsed;
    }
    return 1;
}

void interleave_families(host_address_list* list) {
    // Lists of zero or one address are already in order.
    if (list->count < 2) {
        return;
    }
    sockaddr_storage first[host_address_list::max_addresses];
    sockaddr_storage other[host_address_list::max_addresses];
    int firsts = 0;
    int others = 0;
    // The family of the first entry leads, and each family keeps its relative order in its own
    // buffer.
    sa_family_t leading = list->addresses[0].ss_family;
    for (int i = 0; i < list->count; ++i) {
        if (list->addresses[i].ss_family == leading) {
            first[firsts++] = list->addresses[i];
        } else {
            other[others++] = list->addresses[i];
        }
    }
    int n = 0;
    for (int i = 0; i < firsts || i < others; ++i) {
        if (i < firsts) {
            list->addresses[n++] = first[i];
        }
        if (i < others) {
            list->addresses[n++] = other[i];
        }
    }
}

host_lookup_result resolve_host_addresses(const char* host, int port, int ms, host_address_list* list) {
    // The list is cleared up front, so a caller's earlier contents never mix with the answer.
    list->count = 0;
    sockaddr_storage literal;
    if (parse_ip_literal(host, &literal)) {
        list->add(reinterpret_cast<const sockaddr*>(&literal));
        list->set_port(port);
        return host_lookup_found;
    }
    // A null or empty host is answered without starting a look-up thread.
    if (host == nullptr || host[0] == '\0') {
        return host_lookup_unknown;
    }
    host_lookup_result r = lookup_host_name(host, ms, list);
    if (r != host_lookup_found) {
        // lookup_host_name may have appended nothing or only part of an answer before a failure;
        // clearing keeps a failed result empty.
        list->count = 0;
        return r;
    }
    interleave_families(list);
    list->set_port(port);
    return host_lookup_found;
}
