// The transfer index: what a publication offers besides whole files, a gzip text file beside the remote
// manifest (update_transfer_index_list in update_run.h). Each offer is a file under the download root
// that turns into a published file of a known SHA-256: a zstd patch against a base the player may hold,
// or a zstd-compressed copy. The manifest itself never lists them, so launchers that do not read the
// index never fetch or install them. The grammar is at the top of transfer_index.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/bounded_string.h"
#include "support/sha256_hasher.h"

enum transfer_format {
    transfer_zstd_prefix,  // "zstd-prefix": one zstd frame made with the base as its reference prefix
    transfer_zstd,         // "zstd": the file compressed on its own
};

struct transfer_offer {
    transfer_format format = transfer_zstd;
    char target_sha256[sha256_hex_length + 1] = {};    // the published file it gives
    char base_sha256[sha256_hex_length + 1] = {};      // the bytes it applies to; "" without a base
    int32_t size = 0;                                  // of the transfer, 1 or more
    char transfer_sha256[sha256_hex_length + 1] = {};  // of the transfer as served
    std::string name;                                  // under the download root; a safe manifest name
};

// Bounds a launcher holds a fetched index to: the compressed file, its text, one line, the lines.
constexpr int64_t transfer_index_max_bytes = 4 * 1024 * 1024;
constexpr int64_t transfer_index_max_text_bytes = 32 * 1024 * 1024;
constexpr int32_t transfer_index_max_line_length = 1400;
constexpr int32_t transfer_index_max_lines = 100000;

// Reads the index text of `length` bytes into `offers` (emptied first), in the order of its lines. 1, or 0
// with `offers` empty and `why` saying which line is wrong ("line 3: bad transfer size"): a damaged index
// is refused whole, never half used.
int parse_transfer_index(const char* text, size_t length, std::vector<transfer_offer>& offers,
                         bounded_string& why);

// As parse_transfer_index, for the file as published: one gzip stream (a zlib stream is taken too), at
// most transfer_index_max_bytes, inflating to at most transfer_index_max_text_bytes.
int parse_transfer_index_file(const char* bytes, size_t length, std::vector<transfer_offer>& offers,
                              bounded_string& why);

// The index text of `offers`, as parse_transfer_index reads it: 1, or 0 with `why` when an offer cannot
// be written so that it reads back the same (a bad hash, size or name).
int transfer_index_text(const std::vector<transfer_offer>& offers, std::string& text, bounded_string& why);

// The offers a player can use for the published file with `target_sha256` and `target_size` bytes,
// cheapest first: patches whose base `holds` (a file the player has with that SHA-256) and compressed
// copies, each smaller than the file itself, none twice. A launcher tries them in this order and falls
// back to the next one, and to the file itself, when one fails.
std::vector<const transfer_offer*> usable_offers(const std::vector<transfer_offer>& offers,
                                                 const char* target_sha256, int64_t target_size,
                                                 const std::function<bool(const char* base_sha256)>& holds);

// The format's token in the index ("zstd-prefix", "zstd").
const char* transfer_format_token(transfer_format format);
