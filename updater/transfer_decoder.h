// Turns a fetched transfer (transfer_index.h) back into the published file: a zstd frame decoded against a
// base file as its reference prefix ("zstd-prefix"), or on its own ("zstd").
//
// Memory stays small whatever the file's size: the base is mapped read-only and the output is written
// through a shared mapping of the output file, so zstd reads its history from the mappings instead of a
// window buffer of its own, and the transfer is read in blocks. The output file gets its blocks reserved
// before a byte is written, so a full disk fails the reservation instead of a write through the mapping.
#pragma once

#include <cstdint>

#include "support/bounded_string.h"
#include "support/sha256_hasher.h"

struct transfer_decode_request {
    const char* transfer_path;  // the transfer as fetched
    const char* base_path;      // the base of a patch; null for a compressed copy
    const char* base_sha256;    // what the base must hash to before it is used; null: not checked
    int64_t target_size;        // the record's size: the output must be exactly this long
    const char* target_sha256;  // what the output must hash to; null: not checked
    const char* output_path;    // created, or truncated, mode 0644
};

enum transfer_decode_verdict {
    transfer_decoded = 0,
    transfer_base_unreadable,    // the base cannot be opened or mapped
    transfer_base_changed,       // the base does not have base_sha256
    transfer_unreadable,         // the transfer cannot be read
    transfer_frame_refused,      // not a zstd frame, or one asking for a larger window than the sizes need
    transfer_frame_damaged,      // the frame does not decode (corrupt, truncated, followed by more bytes)
    transfer_output_too_long,    // the frame gives more than target_size bytes
    transfer_output_too_short,   // the frame ends before target_size bytes
    transfer_output_mismatch,    // the output does not have target_sha256
    transfer_output_unwritable,  // the output file cannot be created, reserved or synced
};

// The window log a transfer of a file of `target_size` bytes made from a base of `base_size` bytes (0
// without a base) may use: enough for a match from the end of the output back to the start of the base.
// The publisher compresses with it and the decoder refuses frames asking for more.
int transfer_window_log(int64_t base_size, int64_t target_size);

// Decodes the transfer into output_path, with the SHA-256 of what was written in `output_sha256` (computed
// while it is written). transfer_decoded, or the verdict with `why` saying what failed as a clause for a
// message ("the frame asks for a window of 4096 MiB"); the output file is then left for the caller to
// remove. The base is only read.
transfer_decode_verdict decode_transfer(const transfer_decode_request& request,
                                        char output_sha256[sha256_hex_length + 1], bounded_string& why);
