/*
 * Maps files read-only and compresses one of them into a descriptor as a single zstd frame,
 * optionally with another mapped file as its reference prefix. mapped_file owns a whole-file
 * mapping that is released on destruction. zstd_compress_transfer configures a compression
 * context, feeds the target mapping in place as one input, and writes each filled output block to
 * the descriptor until zstd reports the frame finished. Both mappings must stay mapped for the
 * whole call, because zstd reads the target and the base straight from them.
 */
#include "tools/publish_compress.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer: read the mapping in place, no window copy
#include <zstd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "tools/publish_descriptor.h"
#include "tools/publish_stage.h"
#include "updater/transfer_decoder.h"

namespace {

// 1 MiB; the one block is reused for every write.
constexpr size_t output_block_size = 1 << 20;

// Lets unique_ptr free the zstd context on every return path.
struct cctx_deleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// True when zstd accepted the parameter value.
bool set(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value));
}

}  // namespace

mapped_file::~mapped_file() {
    if (data_ != nullptr) {
        munmap(data_, size_);
    }
}

int mapped_file::map(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link at `path` fail to open instead of mapping its target.
    owned_descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (fd.fd < 0 || fstat(fd.fd, &status) != 0) {
        return 0;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return 0;
    }
    // An empty file is left unmapped, with data_ null and size_ 0, because mmap rejects a zero
    // length.
    if (status.st_size == 0) {
        return 1;
    }
    // MAP_PRIVATE and PROT_READ: the compressor only reads, and nothing can be written through the
    // mapping.
    void* data = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (data == MAP_FAILED) {
        return 0;
    }
    data_ = data;
    size_ = static_cast<size_t>(status.st_size);
    return 1;
}

int64_t zstd_compress_transfer(const mapped_file& target, const mapped_file* base, int level, int out_fd) {
    // No base, or an empty one, means plain compression with no prefix.
    size_t base_size = base != nullptr ? base->size() : 0;
    std::unique_ptr<ZSTD_CCtx, cctx_deleter> context(ZSTD_createCCtx());
    // The chain stops at the first setting zstd rejects. The window log comes from both sizes, so
    // matches can reach back across the whole prefix. stableInBuffer promises the input never
    // moves, which the mapping guarantees. The pledged size puts the target's length in the frame
    // header.
    bool configured =
        context && set(context.get(), ZSTD_c_compressionLevel, level) &&
        set(context.get(), ZSTD_c_windowLog,
            transfer_window_log(static_cast<int64_t>(base_size), static_cast<int64_t>(target.size()))) &&
        set(context.get(), ZSTD_c_enableLongDistanceMatching, 1) &&
        set(context.get(), ZSTD_c_stableInBuffer, 1) &&
        !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context.get(), target.size())) &&
        (base_size == 0 || !ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), base->data(), base_size)));
    if (!configured) {
        // zstd errors are not errno values, so failures are reported as EIO.
        errno = EIO;
        return -1;
    }
    std::vector<char> block(output_block_size);
    static const char nothing[1] = {};
    // An empty target has no mapping, so zstd is given a one-byte static buffer of length 0
    // instead of a null pointer.
    ZSTD_inBuffer input{target.data() != nullptr ? target.data() : nothing, target.size(), 0};
    int64_t written = 0;
    for (;;) {
        ZSTD_outBuffer output{block.data(), block.size(), 0};
        // With ZSTD_e_end, each call returns how many bytes still wait to be flushed, and 0 means
        // the frame is complete.
        size_t left = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            errno = EIO;
            return -1;
        }
        // Whatever zstd produced in this round, possibly nothing, is written before the next call
        // reuses the block.
        if (!write_all(out_fd, block.data(), output.pos)) {
            return -1;
        }
        written += static_cast<int64_t>(output.pos);
        if (left == 0) {
            return written;
        }
    }
}
