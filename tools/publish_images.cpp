/*
 * Keeps a small history of the client images that earlier publications led with, so that later
 * publications can build patches from them. load parses images.txt into an oldest-first list.
 * bases_for picks the newest entries of one kind, and base_path says where their bytes live.
 * record appends the new leading images and keeps their bytes by hard link or copy. It then trims
 * each kind to `depth`, rewrites images.txt atomically and deletes the base files no longer
 * listed. The list is shared state: record works on what load left, and an empty list when load
 * was never called.
 */
#include "tools/publish_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "support/atomic_file.h"
#include "tools/publish_report.h"
#include "updater/manifest_name.h"

namespace {

// Caps images.txt at 1 MiB; a larger file counts as damaged.
constexpr size_t max_history_bytes = 1 << 20;

// Lowercase hexadecimal only, so an uppercase hash or a stray file name in bases/ never matches.
bool is_sha256(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "KIND SHA256 NAME" with a known kind and a safe name: 1, or 0.
int parse_image_line(const std::string& line, published_image& image) {
    // Splits at the first two spaces, so the name keeps everything after the second. For example
    // "plain <64 hex digits> client.elf" gives kind "plain" and name "client.elf". A line with
    // fewer than two spaces is rejected.
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) {
        return 0;
    }
    image.kind = line.substr(0, first);
    image.sha256 = line.substr(first + 1, second - first - 1);
    image.name = line.substr(second + 1);
    return (image.kind == "plain" || image.kind == "beta") && is_sha256(image.sha256) &&
           is_safe_manifest_name(image.name.c_str(), image.sha256.c_str(), 0);
}

// Copies `source` to `target` through a temporary, for file systems that refuse hard links.
int copy_file(const std::string& source, const std::string& target) {
    FILE* in = fopen(source.c_str(), "rb");
    if (in == nullptr) {
        return 0;
    }
    // The target appears only on commit, so a failed copy leaves no partial base under the hash's
    // name.
    kest_atomic_file out(target.c_str());
    char block[65536];
    size_t got = 0;
    while (out.stream() != nullptr && (got = fread(block, 1, sizeof block, in)) > 0) {
        fwrite(block, 1, got, out.stream());
    }
    bool read_whole = ferror(in) == 0;
    fclose(in);
    // A read error or a stream that never opened fails the copy before the commit.
    return read_whole && out.stream() != nullptr && out.commit();
}

}  // namespace

image_history::image_history(const std::string& output) : directory_(output + "/.varnholt-publish") {}

void image_history::load() {
    // Cleared first, so a damaged or missing file leaves the history empty, and loading twice
    // never doubles the entries.
    images_.clear();
    std::string path = directory_ + "/images.txt";
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (errno != ENOENT) {
            publish_report("warning: cannot read '%s' (%s): no patches from earlier images", path.c_str(),
                           strerror(errno));
        }
        return;
    }
    // One byte more than the cap is requested, so a file of exactly 1,048,576 bytes passes and one
    // of 1,048,577 is marked too large.
    std::string text(max_history_bytes + 1, '\0');
    text.resize(fread(&text[0], 1, text.size(), file));
    bool failed = ferror(file) != 0 || text.size() > max_history_bytes;
    fclose(file);
    size_t start = 0;
    // Each line must end in '\n': text after the last newline leaves start short of the size and
    // marks the file damaged. An empty file parses as an empty history.
    for (size_t end = text.find('\n'); !failed && end != std::string::npos; end = text.find('\n', start)) {
        published_image image;
        failed = !parse_image_line(text.substr(start, end - start), image);
        images_.push_back(image);
        start = end + 1;
    }
    if (failed || start != text.size()) {
        publish_report("warning: '%s' is damaged: no patches from earlier images", path.c_str());
        images_.clear();
    }
}

// Walks from the newest line back and stops after `depth` matches, so a depth of 0 or less gives
// no bases.
std::vector<published_image> image_history::bases_for(const std::string& kind, const std::string& except,
                                                      int depth) const {
    std::vector<published_image> bases;
    for (auto image = images_.rbegin(); image != images_.rend() && static_cast<int>(bases.size()) < depth;
         ++image) {
        if (image->kind == kind && image->sha256 != except) {
            bases.push_back(*image);
        }
    }
    return bases;
}

std::string image_history::base_path(const std::string& sha256) const {
    return directory_ + "/bases/" + sha256;
}

int image_history::record(const std::vector<published_image>& leading, const std::string& publication,
                          int depth) {
    std::string bases = directory_ + "/bases";
    // Both directories may already exist, so EEXIST is accepted.
    if ((mkdir(directory_.c_str(), 0755) != 0 && errno != EEXIST) ||
        (mkdir(bases.c_str(), 0755) != 0 && errno != EEXIST)) {
        publish_report("cannot create '%s': %s", bases.c_str(), strerror(errno));
        return 0;
    }
    for (const published_image& image : leading) {
        // An image that is already its kind's newest is not appended again, so republishing the
        // same image adds no duplicate line.
        std::vector<published_image> newest = bases_for(image.kind, "", 1);
        if (!newest.empty() && newest[0].sha256 == image.sha256) {
            continue;
        }
        images_.push_back(image);
        std::string kept = base_path(image.sha256);
        std::string published = publication + "/" + image.name;
        struct stat status;
        // An existing base is kept as it is. Otherwise a hard link shares the published file's
        // bytes, and a copy is the fallback. The reported errno is from whichever step failed
        // last.
        if (lstat(kept.c_str(), &status) != 0 && link(published.c_str(), kept.c_str()) != 0 &&
            !copy_file(published, kept)) {
            publish_report("cannot keep the bytes of '%s' in '%s': %s", printable_name(image.name).c_str(),
                           kept.c_str(), strerror(errno));
            return 0;
        }
    }
    // The newest `depth` of each kind stay.
    std::vector<published_image> kept;
    // The hashes of each kind's newest `depth` images; every other hash-named file in bases/ is
    // deleted below.
    std::set<std::string> kept_hashes;
    for (const char* kind : {"plain", "beta"}) {
        for (const published_image& image : bases_for(kind, "", depth)) {
            kept_hashes.insert(image.sha256);
        }
    }
    // A line stays when fewer than `depth` newer lines share its kind. With depth 2 and lines
    // plain A, beta B, plain C, plain D, A has two newer plain lines and goes, leaving B, C, D.
    // Inserting at the front keeps them oldest first.
    for (auto image = images_.rbegin(); image != images_.rend(); ++image) {
        int same_kind = 0;
        for (auto later = images_.rbegin(); later != image; ++later) {
            same_kind += later->kind == image->kind ? 1 : 0;
        }
        if (same_kind < depth) {
            kept.insert(kept.begin(), *image);
        }
    }
    images_ = kept;
    // Written through an atomic file, so a failed rewrite leaves the previous images.txt whole.
    kest_atomic_file out((directory_ + "/images.txt").c_str());
    for (const published_image& image : images_) {
        if (out.stream() != nullptr) {
            fprintf(out.stream(), "%s %s %s\n", image.kind.c_str(), image.sha256.c_str(), image.name.c_str());
        }
    }
    if (out.stream() == nullptr || !out.commit()) {
        publish_report("cannot write '%s/images.txt': %s", directory_.c_str(), strerror(errno));
        return 0;
    }
    DIR* dir = opendir(bases.c_str());
    for (dirent* entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir)) {
        // Only names that look like hashes are removed, so other files in bases/ stay untouched. A
        // directory that cannot be opened is skipped.
        if (is_sha256(entry->d_name) && kept_hashes.count(entry->d_name) == 0) {
            unlinkat(dirfd(dir), entry->d_name, 0);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return 1;
}
