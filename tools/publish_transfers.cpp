/*
 * Builds the transfers a publication offers (zstd copies of whole files and zstd patches from
 * older content), writing each to a temporary beside its final path under the transfer directory
 * and verifying it before it is listed. make() reads the earlier index, then for each staged copy
 * first calls carry_over() to relist earlier offers whose files still check out, and then
 * make_for(), which picks bases and calls make_transfer() and verify() for each candidate. keep()
 * appends a kept transfer to three parallel vectors (offers_, temporaries_, targets_), and
 * commit() must run afterwards to rename the temporaries into place. An empty temporary marks a
 * carried-over file that is already in place. Any temporary that is neither kept nor committed is
 * unlinked by a destructor.
 */
#include "tools/publish_transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/sha256_hasher.h"
#include "tools/publish_compress.h"
#include "tools/publish_descriptor.h"
#include "tools/publish_report.h"
#include "updater/manifest_name.h"
#include "updater/transfer_decoder.h"

// The trailing slash lets names be built by plain concatenation, as in "transfers/" + hash +
// ".zst".
const char transfer_directory[] = "transfers/";

namespace {

// A compressed copy must save at least a tenth of the file to be worth a second request's risk.
bool worth_compressing(int64_t compressed, int64_t size) {
    // Integer arithmetic, so there is no rounding: for a 100000-byte file, 90000 compressed bytes
    // gives 900000 <= 900000 and the copy is kept, while 90001 gives 900010 and it is not.
    return compressed * 10 <= size * 9;
}

// The SHA-256 of the file at `path` in `hex`: 1, or 0 with errno.
int hash_file(const std::string& path, std::string& hex) {
    // The whole file is mapped and hashed in one update call.
    mapped_file file;
    if (!file.map(path)) {
        return 0;
    }
    sha256_hasher hasher;
    hasher.update(file.data(), file.size());
    char digest[sha256_hex_length + 1];
    if (!hasher.finish_hex(digest)) {
        // finish_hex does not set errno, so EIO is set here to give callers' strerror a meaningful
        // message.
        errno = EIO;
        return 0;
    }
    hex = digest;
    return 1;
}

std::string percent_of(int64_t part, int64_t whole) {
    char text[32];
    // A zero whole gives "0.0%" rather than dividing by zero; part 45 of whole 200 gives "22.5%".
    snprintf(text, sizeof text, "%.1f%%", whole > 0 ? 100.0 * static_cast<double>(part) / whole : 0.0);
    return text;
}

std::string quoted(const std::string& name) {
    return "'" + printable_name(name) + "'";
}

void copy_hash(char destination[sha256_hex_length + 1], const std::string& hex) {
    // snprintf copies at most sha256_hex_length characters and always terminates the string, so an
    // empty hex leaves an empty field, which is the no-base case.
    snprintf(destination, sha256_hex_length + 1, "%s", hex.c_str());
}

double seconds_since(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock is unaffected by changes to the wall clock. The nanosecond difference
    // may be negative: a start of 5.9 s and a now of 7.1 s give 2 + (-0.8) = 1.2.
    return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

int read_earlier_offers(const std::string& path, std::vector<transfer_offer>& offers) {
    offers.clear();
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // A missing index is the normal first publication and gets no warning; any other open
        // failure is reported.
        if (errno != ENOENT) {
            publish_report("warning: cannot read the earlier transfer index '%s': %s", path.c_str(),
                           strerror(errno));
        }
        return 0;
    }
    // The buffer holds one byte more than transfer_index_max_bytes, so an oversized file reaches
    // the parser longer than the limit instead of being cut exactly at it.
    std::string bytes(static_cast<size_t>(transfer_index_max_bytes) + 1, '\0');
    // The string is shrunk to the bytes actually read; a read error just leaves it shorter.
    bytes.resize(fread(&bytes[0], 1, bytes.size(), file));
    fclose(file);
    bounded_string why;
    if (!parse_transfer_index_file(bytes.data(), bytes.size(), offers, why)) {
        publish_report("warning: ignoring the earlier transfer index '%s': %s", path.c_str(), why.c_str());
        return 0;
    }
    return 1;
}

transfer_set::transfer_set(const std::string& publication, const transfer_options& options)
    : publication_(publication), options_(options) {}

transfer_set::~transfer_set() {
    // Empty entries are carried-over files or already committed ones, so skipping them keeps
    // published transfers on disk.
    for (const std::string& temporary : temporaries_) {
        if (!temporary.empty()) {
            unlink(temporary.c_str());
        }
    }
}

// The size of the compressed copy carried over for `copy`, or the file's size when there is none.
int64_t transfer_set::compressed_size_of(const staged_copy& copy) const {
    // Finds any whole-file zstd offer already listed for the same content. Because make() calls
    // carry_over() before make_for(), a still-valid earlier copy is found here.
    for (const transfer_offer& offer : offers_) {
        if (offer.format == transfer_zstd && copy.hash() == offer.target_sha256) {
            return offer.size;
        }
    }
    return copy.size();
}

bool transfer_set::listed(const std::string& name) const {
    // A linear scan by name, so the same transfer file is never listed twice when copies share a
    // hash or the earlier index repeats an offer.
    for (const transfer_offer& offer : offers_) {
        if (offer.name == name) {
            return true;
        }
    }
    return false;
}

void transfer_set::keep(made_transfer& made) {
    // The three vectors grow together so that commit() can pair offers_[i], temporaries_[i] and
    // targets_[i]. Clearing made.temporary hands the file to the set, so the made_transfer
    // destructor no longer unlinks it.
    offers_.push_back(made.offer);
    temporaries_.push_back(made.temporary);
    targets_.push_back(publication_ + "/" + made.offer.name);
    made.temporary.clear();
}

void transfer_set::carry_over(const staged_copy& copy, const std::vector<transfer_offer>& earlier) {
    for (const transfer_offer& offer : earlier) {
        // Only offers that give this copy's content are considered, and each name is relisted at
        // most once.
        if (copy.hash() != offer.target_sha256 || listed(offer.name)) {
            continue;
        }
        std::string path = publication_ + "/" + offer.name;
        struct stat status;
        std::string hex;
        // lstat rejects symlinks and non-regular files, and the cheap size comparison runs before
        // the file is hashed.
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != offer.size ||
            !hash_file(path, hex) || hex != offer.transfer_sha256) {
            continue;  // gone or changed: made again below where it is still wanted
        }
        offers_.push_back(offer);
        // The empty temporary marks the file as already in place, so commit() skips it and the
        // destructor leaves it alone.
        temporaries_.push_back("");
        targets_.push_back(path);
        // Only whole-file copies count towards the compression summary; patches do not.
        if (offer.format == transfer_zstd) {
            ++compressed_files_;
            compressed_bytes_ += offer.size;
            compressed_source_bytes_ += copy.size();
        }
    }
}

int transfer_set::make_transfer(const staged_copy& copy, const base_file* base, made_transfer& made) {
    transfer_offer& offer = made.offer;
    // A patch from base B to target T is named "transfers/<T>-<B>.zst" and a whole-file copy
    // "transfers/<T>.zst", so the name fixes what the transfer gives and from what.
    offer.format = base != nullptr ? transfer_zstd_prefix : transfer_zstd;
    copy_hash(offer.target_sha256, copy.hash());
    copy_hash(offer.base_sha256, base != nullptr ? base->sha256 : "");
    offer.name = transfer_directory + copy.hash() + (base != nullptr ? "-" + base->sha256 : "") + ".zst";
    std::string target = publication_ + "/" + offer.name;
    std::string directory = publication_ + "/" + transfer_directory;
    // The directory is created on every call, and an EEXIST failure is accepted.
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        publish_report("cannot create directory '%s': %s", directory.c_str(), strerror(errno));
        return 0;
    }
    // create_publish_temporary stores the temporary's path in made.temporary, so every failure
    // below leaves its removal to the made_transfer destructor.
    owned_descriptor out(create_publish_temporary(target, made.temporary));
    mapped_file content;
    mapped_file base_content;
    if (out.fd < 0) {
        publish_report("cannot write '%s': %s", target.c_str(), strerror(errno));
        return 0;
    }
    if (!content.map(copy.content_path()) || (base != nullptr && !base_content.map(base->path))) {
        publish_report("cannot read '%s': %s",
                       base != nullptr ? base->path.c_str() : copy.content_path().c_str(), strerror(errno));
        return 0;
    }
    int64_t written =
        zstd_compress_transfer(content, base != nullptr ? &base_content : nullptr, options_.level, out.fd);
    // offer.size is int32_t, so larger outputs are rejected. The fsync puts the bytes on disk
    // before they are hashed, verified and later renamed into place.
    if (written < 0 || written > INT32_MAX || fsync(out.fd) != 0) {
        publish_report("cannot compress '%s' into '%s': %s", printable_name(copy.name()).c_str(),
                       target.c_str(), strerror(errno));
        return 0;
    }
    offer.size = static_cast<int32_t>(written);
    std::string hex;
    // The hash is taken from the file as written, which is the exact byte stream the launcher will
    // fetch and check.
    if (!hash_file(made.temporary, hex)) {
        publish_report("cannot hash '%s': %s", made.temporary.c_str(), strerror(errno));
        return 0;
    }
    copy_hash(offer.transfer_sha256, hex);
    // The offer is complete at this point, and a failed verify still returns 0 so that the caller
    // drops it.
    return verify(copy, base, made);
}

// Decodes the transfer again as a launcher would and compares the result with the published file.
int transfer_set::verify(const staged_copy& copy, const base_file* base, made_transfer& made) {
    std::string scratch;
    // The decoded output goes to a second temporary beside the target, is used only for the
    // decoder's checks against target_size and target_sha256, and is then removed.
    owned_descriptor scratch_fd(create_publish_temporary(publication_ + "/" + made.offer.name, scratch));
    if (scratch_fd.fd < 0) {
        publish_report("cannot write a temporary beside '%s': %s", made.offer.name.c_str(), strerror(errno));
        return 0;
    }
    transfer_decode_request request{};
    request.transfer_path = made.temporary.c_str();
    request.base_path = base != nullptr ? base->path.c_str() : nullptr;
    request.base_sha256 = base != nullptr ? base->sha256.c_str() : nullptr;
    request.target_size = copy.size();
    request.target_sha256 = copy.hash().c_str();
    request.output_path = scratch.c_str();
    char hex[sha256_hex_length + 1];
    bounded_string why;
    transfer_decode_verdict verdict = decode_transfer(request, hex, why);
    // The scratch file is unlinked whatever the verdict, before the result is looked at.
    unlink(scratch.c_str());
    if (verdict != transfer_decoded) {
        publish_report("cannot offer '%s': %s", made.offer.name.c_str(), why.c_str());
        return 0;
    }
    return 1;
}

int transfer_set::make_for(const staged_copy& copy, bool leading, const std::string& kind,
                           const image_history& history) {
    // Candidate bases are collected first: the content this copy replaces at its target and, for a
    // leading copy, the earlier images from the history.
    const int64_t size = copy.size();
    std::vector<base_file> bases;
    struct stat status;
    std::string previous_hash;  // of the file this one replaces; "" when there is none
    // previous_hash stays empty unless the target is a regular file whose hash was read, and
    // identical content is never a base for itself.
    if (lstat(copy.target().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        hash_file(copy.target(), previous_hash) && previous_hash != copy.hash()) {
        bases.push_back(base_file{"earlier " + quoted(copy.name()), copy.target(), previous_hash});
    }
    // A file published for the first time has an empty previous_hash, so it counts as changed.
    bool changed = previous_hash != copy.hash();
    made_transfer compressed;
    int64_t compressed_size = compressed_size_of(copy);
    // A carried-over compressed copy is smaller than the file, so no new copy is needed.
    bool carried = compressed_size < size;
    // An unchanged file was compressed when it was new: when the earlier index offered no copy of it, it
    // did not compress well enough, and compressing it again would cost as much for nothing.
    bool compressed_before = earlier_index_ && earlier_copies_.count(copy.hash()) == 0 && !changed;
    // An empty file (size 0) gets no transfers.
    if (size > 0 && !carried && !compressed_before) {
        if (!make_transfer(copy, nullptr, compressed)) {
            return 0;
        }
        compressed_size = compressed.offer.size;
        // When the copy is rejected, the made_transfer destructor removes its temporary.
        // compressed_size still holds the size that was made, so patches must beat it.
        if (worth_compressing(compressed_size, size)) {
            keep(compressed);
            ++compressed_files_;
            compressed_bytes_ += compressed_size;
            compressed_source_bytes_ += size;
        }
    }
    // Patches are made only with the patches option and only for changed, non-empty files.
    if (!options_.patches || !changed || size == 0) {
        return 1;
    }
    for (const published_image& image :
         leading ? history.bases_for(kind, copy.hash(), options_.depth) : std::vector<published_image>{}) {
        bool known = false;
        for (const base_file& base : bases) {
            // An image already used as a base, for example because its bytes equal the replaced
            // content, is not patched from twice.
            known = known || base.sha256 == image.sha256;
        }
        std::string path = history.base_path(image.sha256);
        std::string hex;
        // Kept bytes that are missing are skipped silently; bytes that are present but different
        // get a warning below.
        if (known || lstat(path.c_str(), &status) != 0) {
            continue;
        }
        if (!hash_file(path, hex) || hex != image.sha256) {
            publish_report(
                "warning: the kept bytes of %s in '%s' are not that image any more: no patch from it",
                quoted(image.name).c_str(), path.c_str());
            continue;
        }
        bases.push_back(base_file{quoted(image.name), path, image.sha256});
    }
    for (const base_file& base : bases) {
        made_transfer patch;
        if (!make_transfer(copy, &base, patch)) {
            return 0;
        }
        std::string line = "Patch from " + base.label + " to " + quoted(copy.name()) + ": " +
                           std::to_string(patch.offer.size) + " bytes (" +
                           percent_of(patch.offer.size, size) + " of the file)";
        // A patch that is not smaller than the compressed copy, or than the file when there is no
        // copy, is reported and then dropped with its temporary: with a 9000-byte copy, a
        // 9500-byte patch goes.
        if (patch.offer.size >= compressed_size) {
            report_.push_back(line + ", not kept: no smaller than the compressed copy (" +
                              std::to_string(compressed_size) + " bytes)");
            continue;
        }
        report_.push_back(line);
        keep(patch);
    }
    return 1;
}

int transfer_set::make(const std::vector<std::unique_ptr<staged_copy>>& copies,
                       const std::string& earlier_index, const image_history& history) {
    std::vector<transfer_offer> earlier;
    // earlier_index_ is true only when an index was both read and parsed.
    earlier_index_ = read_earlier_offers(earlier_index, earlier) == 1;
    for (const transfer_offer& offer : earlier) {
        // Only targets of whole-file copies are recorded here; make_for uses the set to tell that
        // an unchanged file was once found not worth compressing.
        if (offer.format == transfer_zstd) {
            earlier_copies_.insert(offer.target_sha256);
        }
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool plain_seen = false;
    bool beta_seen = false;
    for (const auto& copy : copies) {
        bool beta = is_beta_name(copy->name().c_str());
        // Plain and beta copies are tracked separately, so the first copy of each kind in the
        // given order is leading.
        bool& seen = beta ? beta_seen : plain_seen;
        bool leading = !seen;
        seen = true;
        // carry_over() runs first so that listed() and compressed_size_of() already see the
        // relisted offers when make_for() runs.
        carry_over(*copy, earlier);
        // A failure stops the run with nothing committed, and the destructor removes the
        // temporaries kept so far.
        if (!make_for(*copy, leading, beta ? "beta" : "plain", history)) {
            return 0;
        }
    }
    if (compressed_files_ > 0) {
        // For example, 2 copies of 3 files making 40000 bytes from 100000 gives "(40.0%)".
        report_.push_back("Compressed copies of " + std::to_string(compressed_files_) + " of " +
                          std::to_string(copies.size()) + " files: " + std::to_string(compressed_bytes_) +
                          " bytes instead of " + std::to_string(compressed_source_bytes_) + " (" +
                          percent_of(compressed_bytes_, compressed_source_bytes_) + ")");
    }
    char took[64];
    snprintf(took, sizeof took, "Transfers made in %.1f s", seconds_since(start));
    report_.push_back(took);
    return 1;
}

int transfer_set::commit() {
    for (size_t i = 0; i < offers_.size(); ++i) {
        // Carried-over entries are already in place and are not renamed.
        if (temporaries_[i].empty()) {
            continue;
        }
        // Renaming within the same directory replaces the target in one step. After a failure, the
        // entries already renamed stay in place and the destructor removes the rest.
        if (rename(temporaries_[i].c_str(), targets_[i].c_str()) != 0) {
            publish_report("cannot replace '%s': %s", targets_[i].c_str(), strerror(errno));
            return 0;
        }
        // Clearing the entry keeps the destructor from unlinking a name that no longer exists.
        temporaries_[i].clear();
    }
    owned_descriptor directory(
        open((publication_ + "/" + transfer_directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd >= 0) {
        fsync(directory.fd);
    }
    return 1;
}
