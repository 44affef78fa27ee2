// The decoder against frames made by the real zstd library: patches and compressed copies that decode
// byte for byte, and hostile or damaged transfers that fail in bounded time and memory.
#include "updater/transfer_decoder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/digest.h"
#include "testing/noise.h"
#include "testing/process.h"
#include "testing/sandbox.h"
#include "testing/temp_directory.h"

namespace {

// The next build of `base`: a few bytes changed here and there, a block inserted near the start.
std::string next_build(const std::string& base) {
    std::string target = base;
    for (size_t at = 100; at < target.size(); at += target.size() / 7 + 1) {
        target[at] = static_cast<char>(target[at] ^ 0x5a);
    }
    target.insert(target.size() / 3, noise(333, 77));
    return target;
}

struct frame_options {
    int window_log = 0;  // 0: what transfer_window_log gives
    bool content_size = true;
    int level = 3;
};

std::string compress(const std::string& base, const std::string& target, frame_options options = {}) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    int window_log = options.window_log != 0 ? options.window_log
                                             : transfer_window_log(static_cast<int64_t>(base.size()),
                                                                   static_cast<int64_t>(target.size()));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.content_size)));
    if (!base.empty()) {
        EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_refPrefix(context, base.data(), base.size())));
    }
    std::string frame(ZSTD_compressBound(target.size()), '\0');
    size_t length = 0;
    if (options.content_size) {
        length = ZSTD_compress2(context, &frame[0], frame.size(), target.data(), target.size());
    } else {
        // Streamed, so that zstd cannot fit the window to a size it does not know.
        ZSTD_inBuffer input{target.data(), target.size(), 0};
        ZSTD_outBuffer out{&frame[0], frame.size(), 0};
        size_t result = ZSTD_compressStream2(context, &out, &input, ZSTD_e_continue);
        while (!ZSTD_isError(result) &&
               (result = ZSTD_compressStream2(context, &out, &input, ZSTD_e_end)) != 0) {
        }
        length = ZSTD_isError(result) ? result : out.pos;
    }
    EXPECT_FALSE(ZSTD_isError(length)) << ZSTD_getErrorName(length);
    ZSTD_freeCCtx(context);
    frame.resize(ZSTD_isError(length) ? 0 : length);
    return frame;
}

class TransferDecoder : public ::testing::Test {
  protected:
    // Decodes `transfer` for `target_size` bytes from `base` (none when null), the output's hash checked
    // against `target_hash` when it is not empty.
    transfer_decode_verdict decode(const std::string& transfer, const std::string* base, int64_t target_size,
                                   const std::string& target_hash = "", const std::string& base_hash = "") {
        write_file(transfer_path, transfer);
        if (base != nullptr) {
            write_file(base_path, *base);
        }
        transfer_decode_request request{};
        request.transfer_path = transfer_path.c_str();
        request.base_path = base != nullptr ? base_path.c_str() : nullptr;
        request.base_sha256 = base_hash.empty() ? nullptr : base_hash.c_str();
        request.target_size = target_size;
        request.target_sha256 = target_hash.empty() ? nullptr : target_hash.c_str();
        request.output_path = output.c_str();
        why.clear();
        return decode_transfer(request, output_hash, why);
    }

    temp_directory dir;
    std::string transfer_path = dir.file("transfer");
    std::string base_path = dir.file("base");
    std::string output = dir.file("output");
    char output_hash[sha256_hex_length + 1];
    bounded_string why;
};

TEST_F(TransferDecoder, PatchesAndCompressedCopiesDecodeByteForByte) {
    const std::string base = noise(300000, 1);
    const std::string target = next_build(base);
    const std::string empty;
    struct round_trip {
        const char* what;
        const std::string* base;
        const std::string* target;
    };
    const round_trip cases[] = {
        {"patch", &base, &target},
        {"patch to an empty file", &base, &empty},
        {"patch from an empty base", &empty, &target},
        {"compressed copy", nullptr, &target},
        {"compressed empty file", nullptr, &empty},
    };
    for (const round_trip& c : cases) {
        std::string transfer = compress(c.base != nullptr ? *c.base : "", *c.target);
        std::string hash = sha256_hex(*c.target);
        EXPECT_EQ(decode(transfer, c.base, static_cast<int64_t>(c.target->size()), hash), transfer_decoded)
            << c.what << ": " << why.c_str();
        EXPECT_EQ(output_hash, hash) << c.what;
        EXPECT_TRUE(read_file(output) == *c.target) << c.what;
    }
    EXPECT_LT(compress(base, target).size(), 2000u) << "the patch found its base";
}

// Patches of the zstd command (--patch-from, with the window it chooses) decode as the library's do.
TEST_F(TransferDecoder, PatchesOfTheZstdCommandDecode) {
    const std::string base = noise(400000, 6);
    const std::string target = next_build(base);
    write_file(base_path, base);
    write_file(dir.file("target"), target);
    process_result made = run_process({"/usr/bin/zstd", "-q", "-19", "--long", "--patch-from=" + base_path,
                                       dir.file("target"), "-o", dir.file("patch")});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_EQ(
        decode(read_file(dir.file("patch")), &base, static_cast<int64_t>(target.size()), sha256_hex(target)),
        transfer_decoded)
        << why.c_str();
}

// The decoder's default window limit, 2^27, refuses every frame of a file over 128 MiB.
TEST_F(TransferDecoder, WindowBeyondTheDefaultLimitDecodesWhenTheSizesNeedIt) {
    const std::string base = noise(60 << 20, 2);
    const std::string target = next_build(base) + noise(10 << 20, 3);
    ASSERT_GT(transfer_window_log(static_cast<int64_t>(base.size()), static_cast<int64_t>(target.size())),
              27);
    // Streamed without its size, the frame declares the whole window rather than the file's size.
    std::string transfer = compress(base, target, frame_options{0, false, 1});
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, transfer.data(), transfer.size()), 0u);
    ASSERT_GT(header.windowSize, 1ull << 27);
    EXPECT_EQ(decode(transfer, &base, static_cast<int64_t>(target.size()), sha256_hex(target)),
              transfer_decoded)
        << why.c_str();
}

TEST_F(TransferDecoder, WrongBaseFailsByHash) {
    const std::string base = noise(100000, 4);
    const std::string target = next_build(base);
    const std::string other_base = next_build(base);
    std::string transfer = compress(base, target);
    EXPECT_EQ(decode(transfer, &other_base, static_cast<int64_t>(target.size()), sha256_hex(target),
                     sha256_hex(base)),
              transfer_base_changed);
    EXPECT_STREQ(why.c_str(), "its base is not the file it was made from");
    // Without the base's hash only the result's tells: the frame decodes to other bytes.
    EXPECT_EQ(decode(transfer, &other_base, static_cast<int64_t>(target.size()), sha256_hex(target)),
              transfer_output_mismatch);
    EXPECT_STREQ(why.c_str(), "the result is not the published file");
}

TEST_F(TransferDecoder, DamagedTransfersFail) {
    const std::string base = noise(50000, 5);
    const std::string target = next_build(base);
    const std::string transfer = compress(base, target);
    const std::string unsized = compress(base, target, frame_options{0, false, 3});
    std::string corrupt = transfer;
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0xff);
    struct damaged_case {
        const char* what;
        std::string bytes;
        int64_t target_size;
        transfer_decode_verdict verdict;
    };
    const int64_t size = static_cast<int64_t>(target.size());
    const damaged_case cases[] = {
        {"empty", "", size, transfer_frame_refused},
        {"not zstd", "PK\3\4 an archive", size, transfer_frame_refused},
        {"cut in its header", transfer.substr(0, 5), size, transfer_frame_damaged},
        {"cut in half", transfer.substr(0, transfer.size() / 2), size, transfer_frame_damaged},
        {"last byte missing", transfer.substr(0, transfer.size() - 1), size, transfer_frame_damaged},
        {"cut, no content size", unsized.substr(0, unsized.size() - 1), size, transfer_frame_damaged},
        {"a byte after the frame", transfer + "x", size, transfer_frame_damaged},
        {"a second frame", transfer + transfer, size, transfer_frame_damaged},
        {"record shorter", transfer, size - 1, transfer_output_too_long},
        {"record longer", transfer, size + 1, transfer_output_too_short},
        {"record shorter, no content size", unsized, size - 1, transfer_output_too_long},
        {"record longer, no content size", unsized, size + 1, transfer_output_too_short},
    };
    for (const damaged_case& c : cases) {
        EXPECT_EQ(decode(c.bytes, &base, c.target_size), c.verdict) << c.what << ": " << why.c_str();
    }
    // A frame has no checksum of its own: a changed literal decodes, and only the file's hash tells.
    EXPECT_EQ(decode(corrupt, &base, size, sha256_hex(target)), transfer_output_mismatch) << why.c_str();
}

// A small transfer that would expand without end stops at the record's size, and a frame asking for a
// window far beyond the sizes is refused before anything is decoded; both at once, whatever they claim.
TEST_F(TransferDecoder, DecompressionBombAndHugeWindowAreRefusedEarly) {
    const std::string zeros(64 << 20, '\0');
    std::string bomb = compress("", zeros, frame_options{20, false, 1});
    ASSERT_LT(bomb.size(), 64u << 10);
    EXPECT_EQ(decode(bomb, nullptr, 1 << 20), transfer_output_too_long) << why.c_str();
    EXPECT_LE(read_file(output).size(), 1u << 20);
    std::string sized_bomb = compress("", zeros, frame_options{20, true, 1});
    EXPECT_EQ(decode(sized_bomb, nullptr, 1 << 20), transfer_output_too_long);
    EXPECT_STREQ(why.c_str(), "the frame gives more bytes than the file has");

    // A frame header by hand: magic, a descriptor with only a window descriptor, window 2^31.
    std::string huge_window("\x28\xb5\x2f\xfd\x00\xa8", 6);
    huge_window += std::string(16, '\0');
    EXPECT_EQ(decode(huge_window, nullptr, 1000), transfer_frame_refused);
    EXPECT_STREQ(why.c_str(),
                 "the frame asks for a window of 2147483648 bytes, more than the 1024 its sizes need");
    const std::string small(4000, 'x');
    EXPECT_EQ(decode(compress("", small, frame_options{20, false, 1}), nullptr, 4000),
              transfer_frame_refused);
}

TEST_F(TransferDecoder, UnreadableBaseAndUnwritableOutput) {
    const std::string target(1000, 'y');
    write_file(transfer_path, compress("", target));
    transfer_decode_request request{};
    request.transfer_path = transfer_path.c_str();
    request.base_path = "/nonexistent/base";
    request.target_size = 1000;
    request.output_path = output.c_str();
    EXPECT_EQ(decode_transfer(request, output_hash, why), transfer_base_unreadable);
    EXPECT_STREQ(why.c_str(), "cannot read its base: No such file or directory");
    request.base_path = nullptr;
    request.output_path = "/nonexistent/output";
    EXPECT_EQ(decode_transfer(request, output_hash, why), transfer_output_unwritable);
}

// A mount for the life of one test, in the test's private mount namespace.
struct scoped_mount {
    ~scoped_mount() { umount2(path.c_str(), MNT_DETACH); }
    std::string path;
};

// Writes through a mapping fail with SIGBUS when the disk is full: the output's blocks must be reserved
// first, so that a full disk is a failure the caller sees.
TEST_F(TransferDecoder, FullDiskFailsBeforeAnyWriteThroughTheMapping) {
    if (!in_test_sandbox()) {
        GTEST_SKIP() << "needs a private mount namespace";
    }
    const std::string target(4 << 20, 'f');
    write_file(transfer_path, compress("", target));
    std::string small = dir.file("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    scoped_mount unmount{small};
    std::string full_output = small + "/output";
    transfer_decode_request request{};
    request.transfer_path = transfer_path.c_str();
    request.target_size = static_cast<int64_t>(target.size());
    request.output_path = full_output.c_str();
    EXPECT_EQ(decode_transfer(request, output_hash, why), transfer_output_unwritable);
    EXPECT_STREQ(why.c_str(), "cannot write the file: No space left on device");
}

}  // namespace
