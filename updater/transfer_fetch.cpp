/*
 * Chooses and carries out the transfers that can stand in for fetching a file whole: a patch
 * against a file the player already holds, or a compressed copy. plan_transfers builds each file's
 * usable offers, cheapest first, and in doing so fills the held_bases cache that try_offer later
 * reads through name_of, so planning must run before any offer is tried. try_offers walks one
 * file's plan. try_offer checks disk space, fetches the transfer into the temporary file and hands
 * it to decode_offer, which decodes it, frees the partial download and installs the result.
 * kept_file_index uses the same plans to find the file whose partial transfer was kept.
 */
#include "updater/transfer_fetch.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "support/debug_log.h"
#include "support/launcher_files.h"
#include "support/sha256_hasher.h"
#include "updater/filesystem_updater.h"
#include "updater/manifest_name.h"
#include "updater/transfer_decoder.h"

namespace {

// Whether the file at `path` has the SHA-256 `sha256`.
bool file_has_hash(const char* path, const char* sha256) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    sha256_hasher hasher;
    std::vector<char> block(256 * 1024);
    size_t got;
    while ((got = fread(block.data(), 1, block.size(), file)) > 0) {
        hasher.update(block.data(), got);
    }
    // A read error ends the loop just as end of file does, so ferror tells the two apart; a
    // half-read file never counts as holding the hash.
    bool read_all = ferror(file) == 0;
    fclose(file);
    char hex[sha256_hex_length + 1] = {};
    return read_all && hasher.finish_hex(hex) && strcmp(hex, sha256) == 0;
}

const char* offer_kind(const transfer_offer& offer) {
    return offer.format == transfer_zstd_prefix ? "the patch" : "the compressed copy";
}

}  // namespace

held_bases::held_bases(const tal_file_manifest& manifest, const char* destination)
    : manifest_(manifest), destination_(destination) {}

bool held_bases::holds(const char* sha256) {
    auto known = found_.find(sha256);
    if (known != found_.end()) {
        return !known->second.empty();
    }
    // operator[] records the hash with an empty name before the search, so a hash no file holds is
    // remembered as "" and never searched for again. The loop stops at the first listed file whose
    // bytes on disk hash to it.
    std::string& name = found_[sha256];
    for (const manifest_entry* e = manifest_.head; e != nullptr && name.empty(); e = e->next) {
        if (e->name == nullptr || e->hash == nullptr || strcmp(e->hash, sha256) != 0) {
            continue;
        }
        bounded_string path;
        append_managed_path(path, destination_, e->name);
        // A path cut short by the bounded string is skipped rather than hashed, as is a missing
        // file or one whose bytes no longer match what the manifest recorded.
        if (!path.is_cut() && file_has_hash(path.c_str(), sha256)) {
            name = e->name;
        }
    }
    return !name.empty();
}

const char* held_bases::name_of(const char* sha256) const {
    auto known = found_.find(sha256);
    return known != found_.end() && !known->second.empty() ? known->second.c_str() : nullptr;
}

offer_list plan_offers(const std::vector<transfer_offer>& offers, const manifest_entry& entry,
                       held_bases& bases) {
    if (entry.hash == nullptr || strlen(entry.hash) != sha256_hex_length) {
        return {};
    }
    // Through usable_offers, holds is asked only about patch bases, which leaves each found base's
    // name in `bases` for try_offer.
    return usable_offers(offers, entry.hash, entry.size, [&](const char* base) { return bases.holds(base); });
}

void describe_offer(const transfer_offer& offer, const manifest_entry& entry, const char* base_name,
                    bounded_string& text) {
    text.set(offer.format == transfer_zstd_prefix ? "Patching '" : "Fetching '");
    append_printable_manifest_name(text, entry.name);
    if (offer.format == transfer_zstd_prefix) {
        text.append("' from '");
        append_printable_manifest_name(text, base_name != nullptr ? base_name : "");
        text.append("'");
    } else {
        text.append("' compressed");
    }
    // Example: a 1200-byte patch for a 50000-byte 'new.pak' against 'old.pak' reads "Patching
    // 'new.pak' from 'old.pak' (1200 bytes instead of 50000)."
    text.append_printf(" (%d bytes instead of %d).", offer.size, entry.size);
}

bool room_for(const char* directory, int64_t bytes) {
    struct statvfs file_system;
    // A null directory or a failing statvfs answers yes, so a space check that cannot be made
    // never blocks a transfer.
    if (directory == nullptr || statvfs(directory, &file_system) != 0) {
        return true;
    }
    // f_bavail counts the blocks free to unprivileged processes and f_frsize is their size: 1000
    // blocks of 4096 bytes give 4096000 bytes.
    return static_cast<int64_t>(file_system.f_bavail) * static_cast<int64_t>(file_system.f_frsize) >= bytes;
}

std::vector<offer_list> tal_filesystem_updater::plan_transfers(const pointer_vector& files,
                                                               held_bases& bases) {
    std::vector<offer_list> plans(static_cast<size_t>(files.count > 0 ? files.count : 0));
    if (offers == nullptr) {
        return plans;
    }
    for (int32_t i = 0; i < files.count; ++i) {
        plans[i] = plan_offers(*offers, *static_cast<const manifest_entry*>(files.items[i]), bases);
    }
    return plans;
}

void tal_filesystem_updater::start_transfer(const manifest_entry& entry, transfer_kind kind,
                                            int32_t expected) {
    record_.file_name = entry.name;
    record_.kind = kind;
    record_.transfer_received = 0;
    record_.transfer_expected = expected;
    if (progress != nullptr) {
        progress->file_started(record_);
    }
}

offer_result tal_filesystem_updater::try_offers(const char* root, const manifest_entry& entry,
                                                const char* target, const offer_list& usable,
                                                const held_bases& bases) {
    offer_result result = offer_result::fell_through;
    // Stops at the first offer that installs, is kept or fails to install; an empty plan, or one
    // whose offers all fall through, returns fell_through so the caller fetches the file itself.
    for (size_t i = 0; i < usable.size() && result == offer_result::fell_through; ++i) {
        result = try_offer(root, entry, target, *usable[i], bases);
    }
    return result;
}

offer_result tal_filesystem_updater::try_offer(const char* root, const manifest_entry& entry,
                                               const char* target, const transfer_offer& offer,
                                               const held_bases& bases) {
    const bool patch = offer.format == transfer_zstd_prefix;
    // name_of finds only bases that holds looked up while planning; a patch whose base was not
    // found that way falls through below.
    const char* base_name = patch ? bases.name_of(offer.base_sha256) : nullptr;
    auto fall = [&](const char* why) {
        bounded_string shown;
        append_printable_manifest_name(shown, entry.name);
        bounded_string text;
        text.append_printf("using %s of '%s' (%s): %s.", offer_kind(offer), shown.c_str(), offer.name.c_str(),
                           why);
        debug_log_line(1, "Warning in tal_filesystem_updater::update_files(), not %s", text.c_str());
        bounded_string line("Not ");
        line.append(text.c_str());
        verbose_message(line.c_str());
        return offer_result::fell_through;
    };
    if (patch && base_name == nullptr) {
        return fall("no file holds its base");
    }
    // The transfer and the file it turns into lie beside each other until the file is installed; what
    // the temporary file holds is given back or continued.
    struct stat kept;
    int64_t held = stat(temporary_file, &kept) == 0 ? static_cast<int64_t>(kept.st_size) : 0;
    // Room is needed for the transfer and the decoded file together, less what the temporary file
    // already holds: a 2000-byte transfer for a 10000-byte file with 500 bytes kept needs 11500
    // bytes free.
    if (!room_for(destination_path, static_cast<int64_t>(offer.size) + entry.size - held)) {
        return fall("not enough disk space for it and the file");
    }
    bounded_string line;
    describe_offer(offer, entry, base_name, line);
    message(line.c_str());
    start_transfer(entry, patch ? transfer_kind::patch : transfer_kind::compressed, offer.size);
    fetch_outcome outcome =
        fetch_one(root, {offer.name.c_str(), offer.size, offer.transfer_sha256, offer.transfer_sha256});
    // A failed fetch whose partial bytes are kept ends the file with kept instead of trying the
    // next offer, so the file waits for that transfer in a later run.
    if (outcome == fetch_outcome::failed && partial_.kept_for_next_run()) {
        return offer_result::kept;
    }
    if (outcome != fetch_outcome::whole) {
        return fall(outcome == fetch_outcome::content_mismatch ? "it does not match the transfer index"
                                                               : "its download failed");
    }
    bounded_string base_path;
    if (patch) {
        append_managed_path(base_path, destination_path, base_name);
    }
    bounded_string why;
    offer_result result = decode_offer(entry, target, offer, patch ? base_path.c_str() : nullptr, why);
    return result == offer_result::fell_through ? fall(why.c_str()) : result;
}

offer_result tal_filesystem_updater::decode_offer(const manifest_entry& entry, const char* target,
                                                  const transfer_offer& offer, const char* base_path,
                                                  bounded_string& why) {
    bounded_string output;
    append_decode_temp_path(output, temporary_file);
    transfer_decode_request request{
        temporary_file, base_path,  base_path != nullptr ? offer.base_sha256 : nullptr,
        entry.size,     entry.hash, output.c_str()};
    char decoded_sha256[sha256_hex_length + 1] = {};
    transfer_decode_verdict verdict = decode_transfer(request, decoded_sha256, why);
    // The transfer has served, whatever came of it: the temporary file is free for the next one.
    partial_.discard();
    if (verdict != transfer_decoded) {
        unlink(output.c_str());
        return offer_result::fell_through;
    }
    // The file is whole: the progress its install reports counts all of it.
    current_file_bytes = file_budget_;
    // A failed install removes the decoded output and ends as install_failed, which try_offers
    // does not follow with another offer.
    if (!install(entry, target, output.c_str())) {
        unlink(output.c_str());
        return offer_result::install_failed;
    }
    return offer_result::installed;
}

int32_t kept_file_index(const partial_download& partial, const pointer_vector& files,
                        const std::vector<offer_list>& plans) {
    for (int32_t i = 0; i < files.count; ++i) {
        const manifest_entry& entry = *static_cast<const manifest_entry*>(files.items[i]);
        // A file's own partial bytes are checked before its offers', and the first file in list
        // order with either wins.
        if (partial.is_kept_for(entry.name, entry.size, entry.hash)) {
            return i;
        }
        for (const transfer_offer* offer : plans[i]) {
            if (partial.is_kept_for(offer->name.c_str(), offer->size, offer->transfer_sha256)) {
                return i;
            }
        }
    }
    // With nothing kept, 0 names the first file, so the run's order is left as it is.
    return 0;
}
