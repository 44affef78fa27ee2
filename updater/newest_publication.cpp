/*
 * Chooses which host's release signature a run acts on, then fetches the manifest with the hosts
 * behind that signature tried first. find_newest_signature keeps one verdict per host index, picks
 * the valid signature with the highest release, and marks in served_by every host whose valid
 * signature names the same publication. That served_by array is what a caller can pass to
 * fetch_manifest_from_hosts as `preferred`. Both functions walk the hosts in ascending index order
 * through next_usable.
 */
#include "updater/newest_publication.h"

#include <cstring>

#include "support/debug_log.h"

namespace {

// Only release, manifest length and digest are compared. Signatures of the same manifest with
// another key id or another expiry therefore count as the same publication.
bool same_publication(const release_signature& a, const release_signature& b) {
    return a.release == b.release && a.manifest_length == b.manifest_length &&
           strcmp(a.manifest_sha256, b.manifest_sha256) == 0;
}

// What one host's signature came to.
struct host_verdict {
    // Stays false for hosts that were skipped or could not be reached, so the marking loop passes
    // over them.
    bool valid = false;
    release_signature fields;
};

// Only with mirrors: a launcher with one host logs what it always did.
void log_unused(const update_host_list& hosts, int index, const char* why) {
    // With a single host, nothing is logged here.
    if (hosts.count() < 2) {
        return;
    }
    debug_log_line(1,
                   "Warning in find_newest_signature(), not acting on the release signature of update host "
                   "'%s': %s.",
                   hosts.name(index), why);
}

}  // namespace

int find_newest_signature(http_fetch_remote_manifest_data& fetcher, update_host_list& hosts,
                          const char* signature_path, const update_key_set& keys, int64_t now,
                          int64_t accepted, newest_signature& newest, bounded_string& refusal) {
    // Indexed by host index, so the marking loop below can walk 0..count() and find each host's
    // verdict.
    host_verdict verdicts[update_host_list::max_hosts];
    int chosen = -1;
    bool any_fetched = false;
    refusal.clear();
    refusal.append("no release signature could be fetched");
    for (int i = hosts.next_usable(); i >= 0; i = hosts.next_usable(i + 1)) {
        if (!fetcher.fetch_signature_from_host(hosts, i, signature_path)) {
            continue;
        }
        host_verdict& v = verdicts[i];
        bounded_string detail;
        v.valid = check_release_signature(fetcher.signature_text, fetcher.signature_length, keys, now,
                                          accepted, v.fields, detail) == release_signature_valid;
        if (!v.valid) {
            log_unused(hosts, i, detail.c_str());
            // Set only for the first host that served anything, because any_fetched turns true
            // after it. If some host later proves valid, this refusal is cleared and never
            // reported.
            if (!any_fetched) {
                refusal.set(detail.c_str());  // the earliest host's verdict is the one reported
            }
        } else if (chosen < 0 || v.fields.release > verdicts[chosen].fields.release) {
            chosen = i;
        }
        any_fetched = true;
    }
    if (chosen < 0) {
        return 0;
    }
    refusal.clear();
    // Reset so that no served_by mark from an earlier call survives.
    newest = newest_signature{};
    newest.fields = verdicts[chosen].fields;
    for (int i = 0; i < hosts.count(); ++i) {
        if (!verdicts[i].valid) {
            continue;
        }
        // The chosen host always matches itself, so its own mark is always set.
        if (same_publication(verdicts[i].fields, newest.fields)) {
            newest.served_by[i] = true;
            continue;
        }
        bounded_string why;
        why.append_printf("its release %lld is older than release %lld of '%s'",
                          static_cast<long long>(verdicts[i].fields.release),
                          static_cast<long long>(newest.fields.release), hosts.name(chosen));
        log_unused(hosts, i, why.c_str());
    }
    return 1;
}

int fetch_manifest_from_hosts(http_fetch_remote_manifest_data& fetcher, update_host_list& hosts,
                              const char* path, const bool* preferred) {
    bool first_attempt = true;
    // Kept as is when no host is tried at all, so signed_result then stays untouched.
    http_fetch_remote_manifest_data::signed_check first_result = fetcher.signed_result;
    // The preferred hosts in their order, then the others in theirs.
    for (int pass = preferred != nullptr ? 0 : 1; pass < 2; ++pass) {
        for (int i = hosts.next_usable(); i >= 0; i = hosts.next_usable(i + 1)) {
            bool wanted = preferred != nullptr && preferred[i];
            if ((pass == 0) != wanted) {
                continue;
            }
            int n = fetcher.fetch_manifest_from_host(hosts, i, path);
            // A count of zero or more means the manifest arrived, and the first such host ends the
            // search.
            if (n >= 0) {
                return n;
            }
            // Later failures overwrite fetcher.signed_result, so only the first failure's result
            // is saved here and restored before returning -1.
            if (first_attempt) {
                first_result = fetcher.signed_result;
                first_attempt = false;
            }
        }
    }
    fetcher.signed_result = first_result;
    return -1;
}
