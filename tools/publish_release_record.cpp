#include "tools/publish_release_record.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/atomic_file.h"
#include "tools/publish_descriptor.h"
#include "tools/publish_report.h"
#include "tools/publish_signing.h"

const char release_record_suffix[] = ".release";

namespace {

// The recorded release: 0 when there is no record, -1 after reporting that it cannot be read.
int64_t read_release_record(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (errno == ENOENT) {
            return 0;
        }
        publish_report("cannot read the last release signed with this key, '%s': %s", path.c_str(),
                       strerror(errno));
        return -1;
    }
    char text[32] = {};
    size_t n = fread(text, 1, sizeof text - 1, file);
    bool failed = ferror(file) != 0;
    fclose(file);
    long long release = 0;
    int used = 0;
    if (failed || n == 0 || text[n - 1] != '\n' || text[0] < '1' || text[0] > '9' ||
        sscanf(text, "%18lld%n", &release, &used) != 1 || static_cast<size_t>(used) != n - 1) {
        publish_report(
            "cannot read the last release signed with this key: '%s' is not one number; put the "
            "highest release published with the key in it",
            path.c_str());
        return -1;
    }
    return static_cast<int64_t>(release);
}

int save_release_record(const std::string& path, int64_t release) {
    kest_atomic_file file(path.c_str());
    if (file.stream() == nullptr || fprintf(file.stream(), "%lld\n", static_cast<long long>(release)) < 0 ||
        !file.commit()) {
        publish_report("cannot record the release beside the key, in '%s': %s", path.c_str(),
                       strerror(errno));
        return 0;
    }
    return 1;
}

}  // namespace

int64_t reserve_release(const char* key_path, int64_t published, int64_t now) {
    // The key file itself is the lock: every publication with the key opens it, wherever its output is.
    owned_descriptor key(open(key_path, O_RDONLY | O_CLOEXEC));
    if (key.fd < 0 || flock(key.fd, LOCK_EX) != 0) {
        publish_report("cannot lock key file '%s': %s", key_path, strerror(errno));
        return -1;
    }
    std::string record = std::string(key_path) + release_record_suffix;
    int64_t recorded = read_release_record(record);
    if (recorded < 0) {
        return -1;
    }
    int64_t release = next_release(published > recorded ? published : recorded, now);
    return save_release_record(record, release) ? release : -1;
}
