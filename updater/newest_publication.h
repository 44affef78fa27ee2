// Which publication a run acts on when its hosts disagree. Mirrors fall behind the origin, or lose a
// file: a launcher built with keys asks every usable host for the release signature, checks each, and
// acts on the valid one with the highest release (the earliest host's on a tie), so that a host serving
// an older publication, whose signature is still valid, never decides the run while another serves a
// newer one. The manifest is then asked for first from the hosts that served that publication's
// signature, then from the others, until one serves it.
#pragma once

#include <cstdint>

#include "support/bounded_string.h"
#include "updater/release_signature.h"
#include "updater/remote_manifest_fetch.h"
#include "updater/update_hosts.h"

struct newest_signature {
    release_signature fields;
    // The hosts whose signature vouches for the same manifest bytes with the same release.
    bool served_by[update_host_list::max_hosts] = {};
};

// Fetches the signature at `signature_path` from every usable host (hosts that cannot be reached are
// passed over) and checks each with `keys` at `now` against `accepted` (check_release_signature). 1 with
// the newest valid one in `newest`; or 0 with `refusal` saying why none can be acted on: the verdict on
// the earliest host that served a signature, or "no release signature could be fetched". The signatures
// not used are logged with their hosts.
int find_newest_signature(http_fetch_remote_manifest_data& fetcher, update_host_list& hosts,
                          const char* signature_path, const update_key_set& keys, int64_t now,
                          int64_t accepted, newest_signature& newest, bounded_string& refusal);

// Fetches the manifest at `path` from the usable hosts, those marked in `preferred` first (null: in their
// order), until one arrives whole and, when fetcher.signed_manifest is set, matches it. The number of
// records, or -1 with fetcher.signed_result as the first host tried left it.
int fetch_manifest_from_hosts(http_fetch_remote_manifest_data& fetcher, update_host_list& hosts,
                              const char* path, const bool* preferred);
