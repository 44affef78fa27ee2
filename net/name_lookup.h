// A name look-up with a time limit. getaddrinfo() cannot be stopped, so it runs on a thread of its own
// that the caller leaves behind when the time runs out. That thread owns everything it touches (a copy
// of the name, the answer it delivers), blocks every signal, and holds nothing but close-on-exec
// descriptors of the C library's resolver: when the launcher replaces itself with the client, the
// thread ends with the old image and nothing of it reaches the new one. At most a few look-ups may be
// left running at once; beyond that a look-up fails at once (host_lookup_busy).
#pragma once

#include "net/host_addresses.h"

// Looks `name` up for both families (no literal handling) and appends the answers in the resolver's
// order. At most `ms` milliseconds pass (negative: no limit).
host_lookup_result lookup_host_name(const char* name, int ms, host_address_list* list);

// Look-ups whose thread is still running, answered or abandoned (a diagnostic).
int running_name_lookups();
