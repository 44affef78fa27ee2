// Feeds arbitrary bytes to the transfer index parser, as text and as the gzip file a server sends, and
// checks that every offer it accepts is one the launcher may act on and writes back as it was read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "updater/manifest_name.h"
#include "updater/transfer_index.h"

namespace {

bool is_sha256(const char* text) {
    if (strlen(text) != sha256_hex_length) {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) {
            return false;
        }
    }
    return true;
}

void check_offers(const std::vector<transfer_offer>& offers) {
    for (const transfer_offer& offer : offers) {
        bool has_base = offer.base_sha256[0] != '\0';
        if (offer.size < 1 || !is_sha256(offer.target_sha256) || !is_sha256(offer.transfer_sha256) ||
            has_base != (offer.format == transfer_zstd_prefix) ||
            (has_base && !is_sha256(offer.base_sha256)) ||
            !is_safe_manifest_name(offer.name.c_str(), offer.transfer_sha256, offer.size) ||
            offer.name.size() != strlen(offer.name.c_str())) {
            __builtin_trap();
        }
    }
    std::string text;
    bounded_string why;
    std::vector<transfer_offer> again;
    if (transfer_index_text(offers, text, why) != 1 ||
        parse_transfer_index(text.data(), text.size(), again, why) != 1 || again.size() != offers.size()) {
        __builtin_trap();
    }
    for (size_t i = 0; i < offers.size(); ++i) {
        if (again[i].name != offers[i].name || again[i].size != offers[i].size ||
            strcmp(again[i].base_sha256, offers[i].base_sha256) != 0) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    std::vector<transfer_offer> offers;
    bounded_string why;
    int read = parse_transfer_index(bytes, size, offers, why);
    if (read == 0 && !offers.empty()) {
        __builtin_trap();  // a refused index is never half used
    }
    check_offers(offers);
    if (parse_transfer_index_file(bytes, size, offers, why) == 1) {
        check_offers(offers);
    }
    return 0;
}
