/*
 * Fills update_disk_space from statvfs of the destination, a stat of the temporary file and the
 * selected records' sizes, and words a shortfall in whole megabytes.
 */
#include "updater/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "updater/file_manifest.h"
#include "updater/pointer_containers.h"

namespace {

constexpr int64_t bytes_per_mb = 1048576;

}  // namespace

int measure_update_disk_space(const char* destination, const char* temporary, const pointer_vector& selected,
                              update_disk_space& space) {
    struct statvfs file_system;
    if (statvfs(destination, &file_system) != 0) {
        return 0;
    }
    // f_bavail counts the blocks an unprivileged user may still take, in units of f_frsize: 1000
    // blocks of 4096 bytes give 4096000 bytes.
    space.free = static_cast<int64_t>(file_system.f_bavail) * static_cast<int64_t>(file_system.f_frsize);
    struct stat partial;
    if (temporary != nullptr && stat(temporary, &partial) == 0 && S_ISREG(partial.st_mode)) {
        space.free += static_cast<int64_t>(partial.st_size);
    }
    space.needed = 0;
    for (int32_t i = 0; i < selected.count; ++i) {
        space.needed += static_cast<const manifest_entry*>(selected.items[i])->size;
    }
    return 1;
}

void format_disk_space_shortfall(const update_disk_space& space, const char* destination,
                                 bounded_string& text) {
    // The need is rounded up and the room down: 1048577 bytes needed reads 2 MB, while 2097151
    // bytes free reads 1 MB.
    text.append_printf("Not enough disk space for the update: %lld MB needed, %lld MB free in '",
                       static_cast<long long>((space.needed + bytes_per_mb - 1) / bytes_per_mb),
                       static_cast<long long>(space.free / bytes_per_mb));
    text.append(destination);
    text.append("'.");
}
