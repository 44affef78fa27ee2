// What the fuzz targets of the launcher's small state files share: the input as a file the readers open
// by path (a memfd, no disk), and a private directory for what they save and read back.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline void fuzz_check(bool condition) {
    if (!condition) {
        abort();
    }
}

// The input bytes as a file: its path is valid until the descriptor is closed.
struct fuzz_input_file {
    fuzz_input_file(const uint8_t* data, size_t size) : fd(memfd_create("fuzz-input", MFD_CLOEXEC)) {
        fuzz_check(fd >= 0);
        fuzz_check(write(fd, data, size) == static_cast<ssize_t>(size));
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~fuzz_input_file() { close(fd); }
    fuzz_input_file(const fuzz_input_file&) = delete;
    fuzz_input_file& operator=(const fuzz_input_file&) = delete;

    int fd;
    std::string path;
};

// A directory in /dev/shm made at start-up and removed, with the file `name` in it, at exit.
inline std::string fuzz_save_path(const char* name) {
    static char directory[] = "/dev/shm/varnholt-state-fuzz-XXXXXX";
    static std::string path;
    fuzz_check(mkdtemp(directory) != nullptr);
    path = std::string(directory) + "/" + name;
    atexit([] {
        unlink(path.c_str());
        rmdir(directory);
    });
    return path;
}
