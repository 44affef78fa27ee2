// Connects to whichever address of a host answers first (Happy Eyeballs): the addresses are tried in
// the list's order, each next one when the one before has failed or has not connected within
// attempt_delay_ms, with the earlier attempts still running; the first to connect wins and the others
// are closed. Every failed or abandoned attempt is logged with its address and why.
#pragma once

#include <cstdint>

#include "net/host_addresses.h"

struct address_race_result {
    int descriptor = -1;  // the connected, non-blocking, close-on-exec socket; -1 when none connected
    int winner = -1;      // its index in the list
    int attempts = 0;     // connects started
    int32_t error = 0;    // with no winner: the last failure's network error code (-41 when time ran out)
};

constexpr int attempt_delay_ms = 250;

// Races TCP connects to the addresses of `list` (ports set) for at most `ms` milliseconds (negative: no
// limit). `host` names them in the log.
address_race_result race_connect(const char* host, const host_address_list& list, int ms,
                                 int delay_ms = attempt_delay_ms);
