/*
 * Copies one file into a publication through a temporary in the target's own directory, and puts
 * it in place only when commit() renames that temporary over the target. stage() creates the
 * target's directories and opens the source without following a link. It checks that the source is
 * a regular file of at most INT32_MAX bytes, has copy() stream it into the temporary while hashing
 * it, then syncs and closes the temporary. commit() does the rename, and the destructor unlinks
 * any temporary still named, so a failed or uncommitted stage leaves no file behind. A
 * process-wide atomic serial together with the process id keeps temporary names apart across
 * threads and concurrent runs.
 */
#include "tools/publish_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "support/file_system.h"
#include "support/sha256_hasher.h"
#include "tools/publish_descriptor.h"
#include "tools/publish_report.h"

namespace {

constexpr size_t copy_block_size = 65536;
constexpr int max_name_attempts = 100;

// Incremented on every name attempt by any caller, so two attempts in one process get different
// serials.
std::atomic<unsigned> temporary_serial{0};

}  // namespace

// A short name in the target's own directory: it cannot exceed the length limit of a file name, and
// the rename never crosses a file system.
int create_publish_temporary(const std::string& target, std::string& temporary) {
    // The target's directory: "out/a/b" gives "out/a".
    std::string directory = target.substr(0, target.rfind('/'));
    // Only a clash with an existing name (EEXIST) leads to another attempt; after
    // max_name_attempts clashes the result is -1, with errno still EEXIST.
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        temporary = directory + "/.varnholt-publish-" + std::to_string(getpid()) + "-" +
                    std::to_string(temporary_serial++) + ".tmp";
        // O_EXCL makes the create fail instead of opening a file that already exists, so another
        // file is not truncated or shared.
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Success, or any error other than a clash, ends the search; on an error the name is
        // cleared so that the caller has nothing to unlink.
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) {
                temporary.clear();
            }
            return fd;
        }
    }
    temporary.clear();
    return -1;
}

staged_copy::~staged_copy() {
    // A non-empty temporary_ means stage() created a file that commit() has not renamed.
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
    }
}

int staged_copy::stage(const std::string& source_dir, const std::string& target_dir,
                       const std::string& name) {
    name_ = name;
    target_ = target_dir + "/" + name;
    std::string source = source_dir + "/" + name;
    // Messages show the name as printable_name gives it, while the system calls use the real name.
    std::string shown_target = target_dir + "/" + printable_name(name);
    std::string shown_source = source_dir + "/" + printable_name(name);

    bounded_string failed;
    if (!kest_recursive_mkdir(target_.c_str(), 0755, &failed)) {
        publish_report("cannot create directory '%s': %s", failed.c_str(), strerror(errno));
        return 0;
    }
    struct stat status;
    // A directory at the target would make the rename in commit() fail, so it is refused before
    // any copying; lstat keeps a link there from counting as a directory.
    if (lstat(target_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        publish_report("cannot replace directory '%s' with a file", shown_target.c_str());
        return 0;
    }
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_NONBLOCK
    // keeps a FIFO under that name from blocking the open; fstat then looks at the object actually
    // opened.
    owned_descriptor in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0 || fstat(in.fd, &status) != 0) {
        publish_report("cannot read '%s': %s", shown_source.c_str(), strerror(errno));
        return 0;
    }
    if (!S_ISREG(status.st_mode) || status.st_size > INT32_MAX) {
        publish_report("cannot publish '%s': it changed since the source was read", shown_source.c_str());
        return 0;
    }
    // The name lands in temporary_ as soon as the file exists, so every early return from here on
    // leaves it for the destructor.
    owned_descriptor out(create_publish_temporary(target_, temporary_));
    if (out.fd < 0) {
        publish_report("cannot write '%s': %s", shown_target.c_str(), strerror(errno));
        return 0;
    }
    if (!copy(in.fd, out.fd, status.st_size, shown_source, shown_target)) {
        return 0;
    }
    // fsync runs before the rename in commit(), so the bytes reach disk before the target name
    // points at them; close is attempted either way, and an fsync error is kept over a close
    // error.
    int failure = fsync(out.fd) != 0 ? errno : 0;
    if (close(out.fd) != 0 && failure == 0) {
        failure = errno;
    }
    out.fd = -1;
    if (failure != 0) {
        publish_report("cannot write '%s': %s", shown_target.c_str(), strerror(failure));
        return 0;
    }
    return 1;
}

int staged_copy::copy(int in, int out, int64_t expected_size, const std::string& source,
                      const std::string& target) {
    sha256_hasher hasher;
    static char block[copy_block_size];
    int64_t copied = 0;
    for (;;) {
        // Reads to end of file rather than stopping at expected_size, so a file that grew or
        // shrank since fstat is noticed.
        ssize_t got = read(in, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            publish_report("cannot read '%s': %s", source.c_str(), strerror(errno));
            return 0;
        }
        if (got == 0) {
            break;
        }
        copied += got;
        // With expected_size 100 and a grown file returning 65536 bytes, copied becomes 65536;
        // that block is neither hashed nor written, and the check below reports the change.
        if (copied > expected_size) {
            break;  // growing: a build is still writing it
        }
        hasher.update(block, static_cast<size_t>(got));
        if (!write_all(out, block, static_cast<size_t>(got))) {
            publish_report("cannot write '%s': %s", target.c_str(), strerror(errno));
            return 0;
        }
    }
    if (copied != expected_size) {
        publish_report("cannot publish '%s': it changed while it was copied", source.c_str());
        return 0;
    }
    char hex[sha256_hex_length + 1];
    if (!hasher.finish_hex(hex)) {
        publish_report("cannot hash '%s': the SHA-256 digest failed", source.c_str());
        return 0;
    }
    hash_ = hex;
    // copied equals expected_size here, which stage() kept at or below INT32_MAX, so the cast
    // keeps the value.
    size_ = static_cast<int32_t>(copied);
    return 1;
}

int staged_copy::commit() {
    // On failure temporary_ stays set, so the destructor removes the staged file.
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        publish_report("cannot replace '%s': %s", printable_name(target_).c_str(), strerror(errno));
        return 0;
    }
    // From now on content_path() yields target_, and the destructor has nothing to unlink.
    temporary_.clear();
    return 1;
}

int write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 while bytes remain counts as failure, so the loop cannot spin
        // without progress.
        if (written <= 0) {
            return 0;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 1;
}
