// The transfer index's fetch for an update run (transfer_index.h): from the hosts that served the
// manifest, after the manifest held. Nothing about it stops a run: an index that is missing, unreadable,
// or (with keys) not vouched for by a release signature of the run's release leaves the run fetching
// whole files, with a log line that says why.
#pragma once

#include <cstdint>
#include <vector>

#include "updater/release_signature.h"
#include "updater/remote_manifest_fetch.h"
#include "updater/transfer_index.h"
#include "updater/update_hosts.h"

struct transfer_index_source {
    const char* root;            // the download root; the index lies beside the manifest under it
    const update_key_set* keys;  // null or none: the index is taken as it comes
    int64_t release;             // with keys: the release this run accepted
    int64_t now;                 // with keys: the signature's expiry is checked against it
    // The hosts that served the publication the run acts on, asked first (newest_publication.h); null:
    // the hosts in their order.
    const bool* preferred;
};

// Fetches the index from the first usable host of `hosts` that serves it, source.preferred first, and
// with keys its signature (through `fetcher`) from the same host. 1 with `offers`, or 0 with none after
// logging why.
int fetch_transfer_offers(http_fetch_remote_manifest_data& fetcher, update_host_list& hosts,
                          const transfer_index_source& source, std::vector<transfer_offer>& offers);
