// Decodes arbitrary transfers against an arbitrary base: the input is the base's length (2 bytes), the
// record's size (3 bytes), the base and then the transfer. Whatever the frame asks for, the decoder
// must write no more than the record's size and end without crashing, hanging or allocating much.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/transfer_decoder.h"

namespace {

// A file in memory, named by a path the decoder can open.
struct memory_file {
    explicit memory_file(const char* name) : fd(memfd_create(name, MFD_CLOEXEC)) {
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~memory_file() { close(fd); }

    void fill(const uint8_t* data, size_t size) {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
            __builtin_trap();
        }
    }

    int fd;
    std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    size_t base_length = (static_cast<size_t>(data[0]) << 8 | data[1]) % 4096;
    int64_t target_size = (static_cast<int64_t>(data[2]) << 16 | data[3] << 8 | data[4]) % (1 << 20);
    data += 5;
    size -= 5;
    base_length = base_length < size ? base_length : size;
    static memory_file base("base");
    static memory_file transfer("transfer");
    static memory_file output("output");
    base.fill(data, base_length);
    transfer.fill(data + base_length, size - base_length);
    transfer_decode_request request{};
    request.transfer_path = transfer.path.c_str();
    request.base_path = base_length > 0 ? base.path.c_str() : nullptr;
    request.target_size = target_size;
    request.output_path = output.path.c_str();
    char hash[sha256_hex_length + 1];
    bounded_string why;
    transfer_decode_verdict verdict = decode_transfer(request, hash, why);
    if (lseek(output.fd, 0, SEEK_END) > target_size || (verdict == transfer_decoded && hash[0] == '\0')) {
        __builtin_trap();
    }
    return 0;
}
