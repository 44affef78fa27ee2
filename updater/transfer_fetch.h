// A file that comes as a transfer (transfer_index.h) rather than whole: which of the publication's offers
// a player can use, and the lines that say what was chosen and why one fell through. The file-set updater
// (filesystem_updater.h) tries a file's offers in order, cheapest first, each fetched like a file and
// checked against the index before a byte of it is decoded, the result checked against the file's record
// before it is installed; when one fails it says why in the log and tries the next, and last the file
// itself, so a player sees an error only when the file itself fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/bounded_string.h"
#include "updater/file_manifest.h"
#include "updater/partial_download.h"
#include "updater/pointer_containers.h"
#include "updater/transfer_index.h"

using offer_list = std::vector<const transfer_offer*>;

// How one offer of a file ended.
enum class offer_result {
    installed,      // the file is in place and recorded
    fell_through,   // the offer failed (logged): the next one, or the file itself, is tried
    kept,           // its partial transfer is kept for a later run: the file waits for it
    install_failed  // decoded, but the file could not be put in place (reported)
};

// The files the player holds by content: a base is any file the local manifest lists with its SHA-256,
// hashed on disk before it counts (the manifest says what was installed, not what is there now).
class held_bases {
  public:
    held_bases(const tal_file_manifest& manifest, const char* destination);

    // Whether a listed file with `sha256` has those bytes now; each hash is looked into once.
    bool holds(const char* sha256);
    // The name of the file found holding `sha256`, or null.
    const char* name_of(const char* sha256) const;

  private:
    const tal_file_manifest& manifest_;
    const char* destination_;
    std::map<std::string, std::string> found_;  // hash -> name, "" when no file holds it
};

// The offers of the file `entry` a player can use (usable_offers), each smaller than the file.
offer_list plan_offers(const std::vector<transfer_offer>& offers, const manifest_entry& entry,
                       held_bases& bases);

// "Patching 'NAME' from 'BASE' (N bytes instead of M)." or "Fetching 'NAME' compressed (N bytes instead
// of M)."
void describe_offer(const transfer_offer& offer, const manifest_entry& entry, const char* base_name,
                    bounded_string& text);

// Whether the file system of `directory` has room for `bytes` more (or cannot be asked).
bool room_for(const char* directory, int64_t bytes);

// The index in `files` of the file whose own bytes, or the bytes of one of whose offers (plans[i]), the
// partial download holds; 0 when it holds none. That file goes first in a run: download.tmp holds one
// partial file, and a file listed before it would write over its bytes.
int32_t kept_file_index(const partial_download& partial, const pointer_vector& files,
                        const std::vector<offer_list>& plans);
