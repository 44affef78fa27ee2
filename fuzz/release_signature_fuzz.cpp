// A release signature file as a server or an attacker may send it, checked with the key of
// testing/update-keys/first.pem (the seeds are signed with it, so mutations reach every later check).
// Whatever is not malformed must be exactly the text the publisher writes for its fields; whatever is
// valid must be in time and not older than the accepted release.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/debug_log.h"
#include "updater/release_signature.h"

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

// The public key of testing/update-keys/first.pem.
const char first_key[] = "QFzQncrbWBBmMZ5FKTJvXMFxsCee0U5Ztt7M1ivvXDU=";
// 2026-01-01T00:00:00Z, before the seeds' expiry; the accepted release a little before it.
constexpr int64_t now = 1767225600;
constexpr int64_t accepted = now - 86400;

update_key_set keys;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_log_level = 0;
    bounded_string why;
    check(parse_update_keys(first_key, keys, why) == 1 && keys.count == 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(release_signature_max_bytes) + 16) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    release_signature fields;
    bounded_string detail;
    release_signature_verdict verdict =
        check_release_signature(text.data(), static_cast<int32_t>(size), keys, now, accepted, fields, detail);
    check(detail.len > 0 || verdict == release_signature_valid);
    if (verdict == release_signature_malformed) {
        return 0;
    }
    // Every field was read, and only the canonical text reads: the body formats back byte for byte.
    bounded_string body;
    check(format_release_signature_body(fields, body) == 1);
    check(text.compare(0, static_cast<size_t>(body.len), body.c_str()) == 0);
    check(text.compare(static_cast<size_t>(body.len), 10, "signature ") == 0);
    if (verdict == release_signature_valid) {
        check(strcmp(fields.key_id, keys.keys[0].id) == 0);
        check(fields.expires > now && fields.release >= accepted);
    }
    return 0;
}
