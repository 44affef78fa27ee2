/*
 * Turns a source directory into a publication under the output directory in a fixed order, so that
 * clients see either the old publication or the whole new one. publish() loads the signing key,
 * checks the source, keeps the output out of the walk, then collects, vets and sorts the files.
 * Next it locks the publication directory, reserves the release, stages every copy and builds the
 * transfers. Only then does it rename copies, transfers, the manifest, its signature and the
 * transfer index, and record the client images. It returns 0 when it stops before the first
 * rename, -1 when it stops after it, and 1 when done; publish_client_files turns that into the
 * exit status.
 */
#include "tools/publish.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/file_system.h"
#include "tools/publish_descriptor.h"
#include "tools/publish_first_records.h"
#include "tools/publish_manifest.h"
#include "tools/publish_names.h"
#include "tools/publish_release_record.h"
#include "tools/publish_report.h"
#include "tools/publish_signing.h"
#include "tools/publish_source.h"
#include "tools/publish_stage.h"
#include "tools/publish_transfers.h"
#include "updater/manifest_name.h"
#include "updater/release_signature.h"
#include "updater/update_run.h"

namespace {

// The launcher fetches the first record of each kind when it is out of date, and boot selection starts
// the greatest name: the records go greatest name first, compared byte by byte like strcmp.
void sort_greatest_first(std::vector<source_file>& files) {
    // The comparison is strictly greater, so std::sort gets a valid ordering. For example, "b",
    // "a10" and "a" sort as "b", "a10", "a", because "a10" is greater than its own prefix "a".
    std::sort(files.begin(), files.end(), [](const source_file& a, const source_file& b) {
        return strcmp(a.name.c_str(), b.name.c_str()) > 0;
    });
}

// Strips every trailing slash but the first character, so "out//" becomes "out". A lone "/"
// becomes empty, which turns the image history directory into "/.varnholt-publish" rather than
// "//.varnholt-publish".
std::string without_trailing_slashes(const char* path) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text == "/" ? "" : text;
}

// Device and inode identify a directory however its path is spelled, which is what the walk's
// exclusion compares.
directory_identity identity_of(const struct stat& status) {
    return directory_identity{status.st_dev, status.st_ino};
}

// Makes the renames of the published files durable before the manifest names them.
void sync_directories(const std::vector<std::unique_ptr<staged_copy>>& copies) {
    // A set, so a directory holding many published files is synced once. Each target's parent is
    // the text before its last '/', for example the publication's "data" directory for
    // "data/x.pak".
    std::set<std::string> directories;
    for (const auto& copy : copies) {
        directories.insert(copy->target().substr(0, copy->target().rfind('/')));
    }
    for (const std::string& directory : directories) {
        // A directory that cannot be opened is skipped, and fsync's result is not checked: nothing
        // here stops the publication.
        int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
}

// Creates and locks the publication directory into `lock`, so that two publications never mix.
int open_publication_directory(const std::string& directory, owned_descriptor& lock) {
    bounded_string failed;
    // The trailing "/" makes the recursive mkdir create the publication directory itself as well
    // as its parents. On failure, `failed` names the path that could not be made.
    if (!kest_recursive_mkdir((directory + "/").c_str(), 0755, &failed)) {
        publish_report("cannot create directory '%s': %s", failed.c_str(), strerror(errno));
        return 0;
    }
    lock.fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock.fd < 0) {
        publish_report("cannot open output directory '%s': %s", directory.c_str(), strerror(errno));
        return 0;
    }
    // LOCK_NB makes a second publisher fail at once with EWOULDBLOCK instead of waiting. The lock
    // lives on the descriptor stored in the caller's `lock`.
    if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        publish_report(
            "cannot lock output directory '%s': %s", directory.c_str(),
            errno == EWOULDBLOCK ? "another varnholt-publish is publishing there" : strerror(errno));
        return 0;
    }
    return 1;
}

int stage_all(const char* source, const std::string& publication, const std::vector<source_file>& files,
              std::vector<std::unique_ptr<staged_copy>>& copies) {
    for (const source_file& file : files) {
        // The copy is owned by `copies` before it is staged, so a copy that fails to stage stays
        // owned by the vector. Staging stops at the first failure, and copies keep the
        // greatest-first order of `files`.
        copies.push_back(std::make_unique<staged_copy>());
        if (!copies.back()->stage(source, publication, file.name)) {
            return 0;
        }
    }
    return 1;
}

void print_summary(const std::string& publication, const std::vector<published_record>& records) {
    // `records` is in greatest-first order, so the first name met of each kind is that kind's
    // first record in the manifest.
    long long bytes = 0;
    const char* first_plain = nullptr;
    const char* first_beta = nullptr;
    for (const published_record& record : records) {
        bytes += record.size;
        // A reference to one of the two pointers, so the test below fills whichever slot the
        // name's kind selects.
        const char*& first = is_beta_name(record.name.c_str()) ? first_beta : first_plain;
        if (first == nullptr) {
            first = record.name.c_str();
        }
    }
    printf("Published %zu %s (%lld bytes) to %s\n", records.size(), records.size() == 1 ? "file" : "files",
           bytes, publication.c_str());
    // A new installation fetches only the first record of each kind: the operator should see which.
    if (first_plain != nullptr) {
        printf("First plain record: '%s'\n", printable_name(first_plain).c_str());
    }
    if (first_beta != nullptr) {
        printf("First beta record: '%s'\n", printable_name(first_beta).c_str());
    }
}

// What signing needs, read before anything is written: the key, and the release to follow.
struct signing_plan {
    // Left empty when no key path is given, and every later step tests it to decide whether to
    // sign.
    signing_key key;
    // release and expires stay 0 for an unsigned publication and are not read then.
    int64_t release = 0;
    int64_t expires = 0;
};

// The key comes first, before anything is read or written; the release once the output is locked.
int load_key(const publish_signing_options& options, signing_plan& plan) {
    // No key path means an unsigned publication, which is not an error.
    if (options.key_path == nullptr) {
        return 1;
    }
    // An empty key means loading failed, and the publication stops before anything is read or
    // written.
    plan.key = load_signing_key(options.key_path);
    return plan.key ? 1 : 0;
}

int plan_release(const publish_signing_options& options, const std::string& signature_path,
                 signing_plan& plan) {
    // Unsigned: an existing signature stays beside the new manifest and no longer matches it.
    // lstat also catches a signature path that is a dangling symbolic link.
    if (!plan.key) {
        struct stat status;
        if (lstat(signature_path.c_str(), &status) == 0) {
            publish_report(
                "warning: '%s' is the signature of an earlier publication and does not match this one: "
                "launchers built with keys refuse this publication until it is published with --key",
                signature_path.c_str());
        }
        return 1;
    }
    // Runs after the lock is held, so no other publisher changes the signature between this read
    // and the rename. A negative value means it could not be read.
    int64_t previous = published_release(signature_path);
    if (previous < 0) {
        return 0;
    }
    int64_t now = static_cast<int64_t>(time(nullptr));
    // Reserved against both the published release and the key path, and a negative result stops
    // the publication.
    plan.release = reserve_release(options.key_path, previous, now);
    if (plan.release < 0) {
        return 0;
    }
    // Widened before multiplying: the largest allowed 36500 days is 3,153,600,000 seconds, more
    // than an int holds. The default 30 days gives now + 2,592,000.
    plan.expires = now + static_cast<int64_t>(options.days) * 86400;
    return 1;
}

void print_signature_summary(const signing_plan& plan) {
    // Unsigned publications print no signature line.
    if (!plan.key) {
        return;
    }
    bounded_string expires;
    format_utc_time(plan.expires, expires);
    printf("Signed release %lld with key %s, valid until %s\n", static_cast<long long>(plan.release),
           signing_key_id(plan.key.get()).c_str(), expires.c_str());
}

// The client images the publication leads with: its first plain and its first beta record.
std::vector<published_image> leading_images(const std::vector<published_record>& records) {
    // The same first-of-each-kind scan as print_summary, so it yields at most two images, in the
    // order their kinds first appear. The kind strings match the two that image_history accepts.
    std::vector<published_image> images;
    bool plain_seen = false;
    bool beta_seen = false;
    for (const published_record& record : records) {
        bool beta = is_beta_name(record.name.c_str());
        bool& seen = beta ? beta_seen : plain_seen;
        if (!seen) {
            images.push_back(published_image{beta ? "beta" : "plain", record.hash, record.name});
        }
        seen = true;
    }
    return images;
}

// The transfer index and, when signed, its signature with the manifest's release, renamed into place
// after the manifest and its signature. 1, or 0 after reporting why.
int write_index(const std::string& publication, const transfer_set& transfers, const signing_plan& plan) {
    std::string path = publication + "/" + update_transfer_index_list;
    std::string index;
    // write_transfer_index hands back the bytes it wrote in `index`, and those exact bytes are
    // what gets signed.
    if (!write_transfer_index(path, transfers.offers(), index)) {
        return 0;
    }
    // The index signature uses the manifest's release and expiry. Unsigned publications succeed
    // without writing one.
    return !plan.key || write_release_signature(publication + "/" + update_transfer_index_signature,
                                                plan.key.get(), plan.release, plan.expires, index);
}

int publish(const char* source, const char* output, const publish_signing_options& signing,
            const transfer_options& transfer) {
    // Everything served lives below the download root inside the output directory, with the
    // manifest and its signature at its top.
    std::string publication = without_trailing_slashes(output) + update_download_root;
    std::string manifest_path = publication + "/" + update_remote_manifest_list;
    std::string signature_path = manifest_path + release_signature_suffix;
    signing_plan plan;
    // A bad key fails the run before any directory is read or created.
    if (!load_key(signing, plan)) {
        return 0;
    }
    struct stat source_status;
    bool found = stat(source, &source_status) == 0;
    if (!found || !S_ISDIR(source_status.st_mode)) {
        // When the path exists but is not a directory, ENOTDIR is reported; otherwise stat's errno
        // is.
        int cause = found ? ENOTDIR : errno;
        publish_report("cannot read source directory '%s': %s", source, strerror(cause));
        return 0;
    }
    // The output may already exist inside the source (publish . ./out): the walk must not enter it.
    std::vector<directory_identity> excluded;
    struct stat status;
    // If the output does not exist yet, the walk cannot meet it, and nothing is excluded.
    if (stat(output, &status) == 0) {
        if (status.st_dev == source_status.st_dev && status.st_ino == source_status.st_ino) {
            publish_report("SOURCE_DIR and OUTPUT_DIR are the same directory");
            return 0;
        }
        excluded.push_back(identity_of(status));
        // The publication directory is excluded on its own too when it already exists.
        if (stat(publication.c_str(), &status) == 0) {
            excluded.push_back(identity_of(status));
        }
    }
    std::vector<source_file> files;
    if (!collect_source_files(source, excluded, files)) {
        return 0;
    }
    if (files.empty()) {
        publish_report("no files to publish in '%s'", source);
        return 0;
    }
    // Any file reported as unpublishable stops everything, so a publication never leaves out a
    // file silently.
    if (report_unpublishable_files(files) > 0) {
        return 0;
    }
    // Sorted before the boot check, which examines the first records, and before staging, whose
    // order the records and manifest inherit.
    sort_greatest_first(files);
    if (report_unbootable_first_records(source, files) > 0) {
        return 0;
    }
    // Taken only after every check on the source has passed, and before the release is reserved.
    owned_descriptor lock;  // holds the lock until the publication ends
    if (!open_publication_directory(publication, lock)) {
        return 0;
    }
    if (!plan_release(signing, signature_path, plan)) {
        return 0;
    }
    std::vector<std::unique_ptr<staged_copy>> copies;
    // A failure here still returns 0: staged copies are not yet in place, so clients see nothing
    // new.
    if (!stage_all(source, publication, files, copies)) {
        return 0;
    }
    std::vector<published_record> records;
    for (const auto& copy : copies) {
        // Name, hash and size come from the staged copies, and the manifest, the summary and the
        // image history all work from these records.
        records.push_back(published_record{copy->name(), copy->hash(), copy->size()});
    }
    image_history history(without_trailing_slashes(output));
    // Without --patches the history stays empty and is never written.
    if (transfer.patches) {
        history.load();
    }
    transfer_set transfers(publication, transfer);
    // Still before any rename, so a failure means nothing was published.
    if (!transfers.make(copies, publication + "/" + update_transfer_index_list, history)) {
        return 0;
    }
    // Every file and transfer is whole beside its target now; from here on only renames remain.
    for (const auto& copy : copies) {
        // From the first rename on, failures return -1, so publish_client_files does not claim
        // that nothing was published.
        if (!copy->commit()) {
            publish_report("the publication is incomplete: clients still get the old manifest");
            return -1;
        }
    }
    if (!transfers.commit()) {
        publish_report("the publication is incomplete: clients still get the old manifest");
        return -1;
    }
    // Synced before the manifest is written, so the manifest never names a file whose rename is
    // not yet durable.
    sync_directories(copies);
    std::string manifest;
    // The manifest goes in after every file it lists, and hands back its bytes in `manifest` for
    // the signature.
    if (!write_remote_manifest(manifest_path, records, manifest)) {
        publish_report("the publication is incomplete: clients still get the old manifest");
        return -1;
    }
    // The signature is renamed after the manifest. A launcher that reads in between sees a
    // mismatch and refuses, rather than trusting an unsigned change.
    if (plan.key &&
        !write_release_signature(signature_path, plan.key.get(), plan.release, plan.expires, manifest)) {
        publish_report("the publication is incomplete: launchers built with keys refuse the new manifest");
        return -1;
    }
    // The index comes last because it offers transfers for files that the manifest must already
    // list.
    if (!write_index(publication, transfers, plan)) {
        publish_report(
            "the publication is complete, but its transfers are not offered: clients fetch whole files");
        return -1;
    }
    // Recorded only after the publication is complete, so the history never keeps images that
    // clients cannot have.
    if (transfer.patches && !history.record(leading_images(records), publication, transfer.depth)) {
        publish_report("the publication is complete, but the next one cannot patch from its client images");
        return -1;
    }
    print_summary(publication, records);
    for (const std::string& line : transfers.report()) {
        printf("%s\n", line.c_str());
    }
    print_signature_summary(plan);
    return 1;
}

}  // namespace

int publish_client_files(const char* source, const char* output, const publish_signing_options& signing,
                         const transfer_options& transfers) {
    // 1 maps to exit status 0. 0 adds "nothing was published" and maps to 1. -1 maps to 1 without
    // that line, since something may already be in place.
    int result = publish(source, output, signing, transfers);
    if (result == 0) {
        publish_report("nothing was published");
    }
    return result == 1 ? 0 : 1;
}
