/*
 * Fetches the publication's transfer index, checks it against the release signature when the run
 * has keys, and parses it into offers. fetch_transfer_offers builds the index and signature paths
 * under the root and gets the body through fetch_index, which tries hosts, the preferred ones
 * first, through fetch_index_from. It then verifies the body with index_vouched_for against the
 * same host and parses it with parse_transfer_index_file. Any failure goes through ignore_index:
 * the offers end empty, a warning is logged, and 0 is returned so whole files are fetched instead.
 */
#include "updater/transfer_index_fetch.h"

#include <cstring>
#include <string>

#include "http/http_downloader.h"
#include "support/bounded_string.h"
#include "support/debug_log.h"
#include "support/sha256_hasher.h"
#include "updater/update_run.h"

namespace {

// Collects each chunk of the response body into the std::string passed as user data, and always
// returns 1.
int append_body(void* user, const char* bytes, int length) {
    static_cast<std::string*>(user)->append(bytes, static_cast<size_t>(length));
    return 1;
}

// The index's bytes from one host: 1, or 0 with `cause` saying why when it counts against the host.
int fetch_index_from(const http_fetch_remote_manifest_data& fetcher, const char* host, const char* path,
                     std::string& body, bounded_string& cause) {
    cause.clear();
    body.clear();
    kest_http_downloader downloader;
    downloader.data_callback = append_body;
    downloader.user_data = &body;
    downloader.set_connection(host, fetcher.port, fetcher.use_tls);
    downloader.tls_context = fetcher.tls_context;
    downloader.limits.wait_ms = fetcher.wait_ms;
    downloader.limits.stall_window_ms = fetcher.stall_window_ms;
    // The body is capped at the size parse_transfer_index_file accepts, and the time allowed is
    // derived from that same cap.
    downloader.limits.max_body_bytes = transfer_index_max_bytes;
    downloader.limits.time_limit_ms = kest_http_downloader::time_limit_for(transfer_index_max_bytes);
    if (!downloader.download(host, path)) {
        // host_failure_cause may leave cause empty, in which case fetch_index does not pass over
        // the host.
        host_failure_cause(downloader, cause);
        return 0;
    }
    return 1;
}

// The index's bytes from the usable hosts, the preferred ones first: the host that served them, or -1.
int fetch_index(const http_fetch_remote_manifest_data& fetcher, update_host_list& hosts,
                const bool* preferred, const char* path, std::string& body) {
    bounded_string cause;
    // With a preferred array, pass 0 tries the hosts marked true and pass 1 the rest; without one,
    // only pass 1 runs, over every usable host. Example: preferred {false, true, false} tries host
    // 1, then hosts 0 and 2.
    for (int pass = preferred != nullptr ? 0 : 1; pass < 2; ++pass) {
        for (int i = hosts.next_usable(); i >= 0; i = hosts.next_usable(i + 1)) {
            if (preferred != nullptr && preferred[i] != (pass == 0)) {
                continue;
            }
            if (fetch_index_from(fetcher, hosts.name(i), path, body, cause)) {
                return i;
            }
            if (!cause.empty()) {
                hosts.pass_over(i, cause.c_str());
            }
        }
    }
    return -1;
}

// With keys: whether the index's signature holds for the run's release and vouches for `body`; `why`
// says what failed.
bool index_vouched_for(http_fetch_remote_manifest_data& fetcher, update_host_list& hosts, int host,
                       const transfer_index_source& source, const char* signature_path,
                       const std::string& body, bounded_string& why) {
    // The signature comes from the host that served the index, and its length and SHA-256 are
    // checked against the compressed body as fetched, before anything is inflated.
    if (!fetcher.fetch_signature_from_host(hosts, host, signature_path)) {
        why.set("its release signature could not be fetched");
        return false;
    }
    release_signature fields;
    bounded_string detail;
    release_signature_verdict verdict =
        check_release_signature(fetcher.signature_text, fetcher.signature_length, *source.keys, source.now,
                                source.release, fields, detail);
    if (verdict != release_signature_valid) {
        why.set(detail.c_str());
        return false;
    }
    // A signature can be valid and still name another release; only one for this run's release
    // vouches for the index.
    if (fields.release != source.release) {
        why.clear();
        why.append_printf("its release signature is for release %lld, not %lld",
                          static_cast<long long>(fields.release), static_cast<long long>(source.release));
        return false;
    }
    char hex[sha256_hex_length + 1] = {};
    sha256_hasher hasher;
    hasher.update(body.data(), body.size());
    if (fields.manifest_length != static_cast<int64_t>(body.size()) || !hasher.finish_hex(hex) ||
        strcmp(hex, fields.manifest_sha256) != 0) {
        why.set("it does not match its release signature");
        return false;
    }
    return true;
}

int ignore_index(std::vector<transfer_offer>& offers, const char* why) {
    offers.clear();
    debug_log_line(
        1, "Warning in run_executable_updater(), the transfer index is ignored: %s; whole files are fetched.",
        why);
    return 0;
}

}  // namespace

int fetch_transfer_offers(http_fetch_remote_manifest_data& fetcher, update_host_list& hosts,
                          const transfer_index_source& source, std::vector<transfer_offer>& offers) {
    // A null root gives paths that begin with "/".
    bounded_string path(source.root != nullptr ? source.root : "");
    path.append("/");
    path.append(update_transfer_index_list);
    bounded_string signature_path(source.root != nullptr ? source.root : "");
    signature_path.append("/");
    signature_path.append(update_transfer_index_signature);

    std::string body;
    const int host = fetch_index(fetcher, hosts, source.preferred, path.c_str(), body);
    if (host < 0) {
        return ignore_index(offers, "it could not be fetched");
    }
    bounded_string why;
    // Without keys, or with an empty key set, the index is parsed with no signature check.
    if (source.keys != nullptr && source.keys->count > 0 &&
        !index_vouched_for(fetcher, hosts, host, source, signature_path.c_str(), body, why)) {
        return ignore_index(offers, why.c_str());
    }
    if (!parse_transfer_index_file(body.data(), body.size(), offers, why)) {
        return ignore_index(offers, why.c_str());
    }
    debug_log_line(3, "run_executable_updater(), the transfer index offers %zu transfers.", offers.size());
    return 1;
}
