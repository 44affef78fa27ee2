/*
 * Decodes a zstd transfer into an output file, with the base, when given, as the decoder's
 * reference prefix, and hashes the output as it is produced. decode_transfer maps and checks the
 * base, then sets up a decoder context with a window limit from transfer_window_log, decoding
 * straight into a shared mapping of the pre-reserved output. run_frame reads the transfer in
 * blocks, checks the frame header on the first block and feeds the decoder. It hashes each new
 * stretch of output through the decode_state it shares with hash_new_output. Only after the frame
 * has ended at exactly target_size are the hashes compared and the output synced.
 */
#include "updater/transfer_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: decode into the mapping, no window buffer
#include <zstd.h>
#include <zstd_errors.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A file mapped whole, unmapped and closed on every way out.
struct file_mapping {
    // A negative fd and a null data mean nothing to release, so a mapping whose open worked but
    // whose mmap failed only closes its descriptor.
    int fd = -1;
    void* data = nullptr;
    size_t size = 0;

    ~file_mapping() {
        if (data != nullptr) {
            munmap(data, size);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct dctx_deleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Clears `why` and formats it with `detail` as the only argument, so `format` may hold at most one
// %s. It returns `verdict` so callers can write return fail(...).
transfer_decode_verdict fail(bounded_string& why, transfer_decode_verdict verdict, const char* format,
                             const char* detail = "") {
    why.clear();
    why.append_printf(format, detail);
    return verdict;
}

// Maps `path` read-only. An empty file maps to nothing (data null, size 0). 1, or 0 with errno.
int map_for_reading(const char* path, file_mapping& mapping) {
    // When open fails, fstat is skipped and errno is open's; the caller's file_mapping destructor
    // releases whatever was opened.
    mapping.fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (mapping.fd < 0 || fstat(mapping.fd, &status) != 0) {
        return 0;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return 0;
    }
    // An empty file returns before mmap, which refuses a length of 0; data stays null for the
    // callers to handle.
    mapping.size = static_cast<size_t>(status.st_size);
    if (mapping.size == 0) {
        return 1;
    }
    void* data = mmap(nullptr, mapping.size, PROT_READ, MAP_PRIVATE, mapping.fd, 0);
    if (data == MAP_FAILED) {
        return 0;
    }
    mapping.data = data;
    // Only a hint for read-ahead; its result is ignored.
    madvise(data, mapping.size, MADV_SEQUENTIAL);
    return 1;
}

// Creates the output with every block reserved and maps it for writing.
int map_for_writing(const char* path, int64_t size, file_mapping& mapping) {
    // An existing output is truncated, so nothing of an earlier file survives past target_size.
    mapping.fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (mapping.fd < 0) {
        return 0;
    }
    // An empty output gets neither a reservation nor a mapping: data null, size 0.
    if (size == 0) {
        return 1;
    }
    // posix_fallocate returns its error rather than setting errno. It is copied into errno so the
    // caller's strerror(errno) reports it, e.g. ENOSPC as "No space left on device".
    int reserved = posix_fallocate(mapping.fd, 0, static_cast<off_t>(size));
    if (reserved != 0) {
        errno = reserved;
        return 0;
    }
    // MAP_SHARED, so bytes written by the decoder land in the file itself; msync later forces them
    // out.
    void* data = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, mapping.fd, 0);
    if (data == MAP_FAILED) {
        return 0;
    }
    mapping.data = data;
    mapping.size = static_cast<size_t>(size);
    return 1;
}

int hash_of(const void* data, size_t size, char hex[sha256_hex_length + 1]) {
    sha256_hasher hasher;
    hasher.update(data, size);
    return hasher.finish_hex(hex);
}

// Checks the frame header at the start of the transfer against the window the sizes need and the output
// size, so a hostile frame is refused before any decoding.
transfer_decode_verdict check_header(const char* bytes, size_t length, int max_window_log,
                                     int64_t target_size, bounded_string& why) {
    ZSTD_frameHeader header;
    // A result of 0 means the whole header was parsed, above 0 means the bytes given end inside
    // it, and an error means no zstd magic.
    size_t result = ZSTD_getFrameHeader(&header, bytes, length);
    // Skippable frames parse but have another frameType, so they are refused too.
    if (ZSTD_isError(result) || header.frameType != ZSTD_frame) {
        return fail(why, transfer_frame_refused, "it does not start with a zstd frame");
    }
    if (result != 0) {
        return fail(why, transfer_frame_damaged, "it ends inside its frame header");
    }
    // Example: a hand-made header asking for 2^31 against a 1000-byte output with no base, whose
    // limit is 2^10 = 1024, is refused here before any decoding.
    if (header.windowSize > (1ull << max_window_log)) {
        why.clear();
        why.append_printf("the frame asks for a window of %llu bytes, more than the %llu its sizes need",
                          static_cast<unsigned long long>(header.windowSize), 1ull << max_window_log);
        return transfer_frame_refused;
    }
    // An unknown content size passes; run_frame then checks the size against the bytes actually
    // produced.
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
        header.frameContentSize != static_cast<unsigned long long>(target_size)) {
        return header.frameContentSize > static_cast<unsigned long long>(target_size)
                   ? fail(why, transfer_output_too_long, "the frame gives more bytes than the file has")
                   : fail(why, transfer_output_too_short, "the frame gives fewer bytes than the file has");
    }
    return transfer_decoded;
}

// `hashed` counts the output bytes already fed to the hasher and never exceeds output.pos.
struct decode_state {
    decode_state(ZSTD_DCtx* c, int fd, ZSTD_outBuffer out) : context(c), transfer_fd(fd), output(out) {}

    ZSTD_DCtx* context;
    int transfer_fd;
    ZSTD_outBuffer output;
    sha256_hasher hasher;
    size_t hashed = 0;
};

// Hashes only the bytes produced since the last call, so each output byte is hashed once, in
// order.
void hash_new_output(decode_state& state) {
    state.hasher.update(static_cast<const char*>(state.output.dst) + state.hashed,
                        state.output.pos - state.hashed);
    state.hashed = state.output.pos;
}

// Feeds the transfer in blocks until its one frame has ended and every byte of it is used.
transfer_decode_verdict run_frame(decode_state& state, int max_window_log, int64_t target_size,
                                  bounded_string& why) {
    // 128 KiB kept off the stack, one per thread.
    static thread_local char block[1 << 17];
    bool header_checked = false;
    bool frame_ended = false;
    for (;;) {
        ssize_t got = read(state.transfer_fd, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail(why, transfer_unreadable, "cannot read it: %s", strerror(errno));
        }
        if (got == 0) {
            break;
        }
        // Any byte read after the frame ended, from trailing junk or a second frame, is refused.
        if (frame_ended) {
            return fail(why, transfer_frame_damaged, "more bytes follow its frame");
        }
        // Only the first non-empty block is checked, and it must hold the whole header.
        if (!header_checked) {
            transfer_decode_verdict verdict =
                check_header(block, static_cast<size_t>(got), max_window_log, target_size, why);
            if (verdict != transfer_decoded) {
                return verdict;
            }
            header_checked = true;
        }
        ZSTD_inBuffer input{block, static_cast<size_t>(got), 0};
        while (input.pos < input.size && !frame_ended) {
            size_t before = state.output.pos;
            // With stable output set, every call gets the same buffer, only pos advancing across
            // the output mapping.
            size_t result = ZSTD_decompressStream(state.context, &state.output, &input);
            hash_new_output(state);
            if (ZSTD_isError(result)) {
                ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
                // The output is full at target_size but the frame still has bytes to give.
                if (code == ZSTD_error_dstSize_tooSmall) {
                    return fail(why, transfer_output_too_long,
                                "the frame gives more bytes than the file has");
                }
                transfer_decode_verdict verdict = code == ZSTD_error_frameParameter_windowTooLarge
                                                      ? transfer_frame_refused
                                                      : transfer_frame_damaged;
                return fail(why, verdict, "the frame does not decode (%s)", ZSTD_getErrorName(result));
            }
            frame_ended = result == 0;
            // No progress with the output already full while input remains means the frame wants
            // more room than target_size allows. A 64 MiB run of zeros decoded against a 1 MiB
            // record stops here or at the error above.
            bool stuck = state.output.pos == before && state.output.pos == state.output.size;
            if (!frame_ended && stuck && input.pos < input.size) {
                return fail(why, transfer_output_too_long, "the frame gives more bytes than the file has");
            }
        }
        if (frame_ended && input.pos < input.size) {
            return fail(why, transfer_frame_damaged, "more bytes follow its frame");
        }
    }
    // The first read returned 0: the transfer is empty.
    if (!header_checked) {
        return fail(why, transfer_frame_refused, "it is empty");
    }
    if (!frame_ended) {
        return fail(why, transfer_frame_damaged, "it ends inside its frame");
    }
    // Reached by frames without a content size that end early, as sized ones were checked against
    // target_size in the header.
    if (static_cast<int64_t>(state.output.pos) != target_size) {
        return fail(why, transfer_output_too_short, "the frame gives fewer bytes than the file has");
    }
    return transfer_decoded;
}

}  // namespace

// Smallest log whose window covers base plus output, starting at ZSTD_WINDOWLOG_MIN and capped at
// ZSTD_WINDOWLOG_MAX. Example: 300000 + 300333 = 600333 exceeds 2^19 = 524288, so the log is 20;
// both sizes 0 give the minimum.
int transfer_window_log(int64_t base_size, int64_t target_size) {
    int64_t span = base_size + target_size;
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < ZSTD_WINDOWLOG_MAX && (int64_t{1} << log) < span) {
        ++log;
    }
    return log;
}

transfer_decode_verdict decode_transfer(const transfer_decode_request& request,
                                        char output_sha256[sha256_hex_length + 1], bounded_string& why) {
    // On any early failure the digest is left empty.
    output_sha256[0] = '\0';
    file_mapping base;
    // Without a base path the mapping stays empty (size 0) and no prefix is referenced.
    if (request.base_path != nullptr && !map_for_reading(request.base_path, base)) {
        return fail(why, transfer_base_unreadable, "cannot read its base: %s", strerror(errno));
    }
    if (request.base_path != nullptr && request.base_sha256 != nullptr) {
        char hex[sha256_hex_length + 1];
        if (!hash_of(base.data, base.size, hex) || strcmp(hex, request.base_sha256) != 0) {
            return fail(why, transfer_base_changed, "its base is not the file it was made from");
        }
    }
    int max_window_log = transfer_window_log(static_cast<int64_t>(base.size), request.target_size);
    // Declared after `base`, so the context is freed before the base is unmapped; the referenced
    // prefix is not copied and must stay mapped while decoding.
    std::unique_ptr<ZSTD_DCtx, dctx_deleter> context(ZSTD_createDCtx());
    bool configured =
        context &&
        !ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, max_window_log)) &&
        !ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1)) &&
        (base.size == 0 || !ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), base.data, base.size)));
    if (!configured) {
        return fail(why, transfer_frame_refused, "the zstd decoder cannot be set up");
    }
    file_mapping transfer;
    transfer.fd = open(request.transfer_path, O_RDONLY | O_CLOEXEC);
    if (transfer.fd < 0) {
        return fail(why, transfer_unreadable, "cannot read it: %s", strerror(errno));
    }
    file_mapping output;
    if (!map_for_writing(request.output_path, request.target_size, output)) {
        return fail(why, transfer_output_unwritable, "cannot write the file: %s", strerror(errno));
    }
    // The decoder needs a non-null destination; its size 0 lets nothing be written into it.
    static char nothing[1];  // the output of an empty file: no byte may be written
    decode_state state(context.get(), transfer.fd,
                       ZSTD_outBuffer{output.data != nullptr ? output.data : nothing, output.size, 0});
    transfer_decode_verdict verdict = run_frame(state, max_window_log, request.target_size, why);
    if (verdict != transfer_decoded) {
        return verdict;
    }
    if (!state.hasher.finish_hex(output_sha256)) {
        return fail(why, transfer_output_mismatch, "the SHA-256 digest failed");
    }
    if (request.target_sha256 != nullptr && strcmp(output_sha256, request.target_sha256) != 0) {
        return fail(why, transfer_output_mismatch, "the result is not the published file");
    }
    // msync pushes the mapped pages to the file, then fsync flushes the file itself; an empty
    // output has no mapping and only gets fsync.
    bool synced =
        (output.data == nullptr || msync(output.data, output.size, MS_SYNC) == 0) && fsync(output.fd) == 0;
    if (!synced) {
        return fail(why, transfer_output_unwritable, "cannot write the file: %s", strerror(errno));
    }
    return transfer_decoded;
}
