// Decodes one transfer as the launcher will and reports its speed and the most anonymous memory the
// process held meanwhile (sampled every millisecond from /proc/self/status; the mapped base and output
// are page cache, not counted).
//
//   transfer_decode_bench TRANSFER BASE|- TARGET_SIZE TARGET_SHA256 OUTPUT
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "updater/transfer_decoder.h"

namespace {

// Reads the RssAnon value of /proc/self/status in KiB; -1 when the file cannot be opened or has no
// such line.
long anonymous_kib() {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
        // "RssAnon:" is 8 characters; strtol skips the blanks after it and stops at the " kB"
        // unit.
        if (strncmp(line, "RssAnon:", 8) == 0) {
            kib = strtol(line + 8, nullptr, 10);
        }
    }
    if (status != nullptr) {
        fclose(status);
    }
    return kib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s TRANSFER BASE|- TARGET_SIZE TARGET_SHA256 OUTPUT\n", argv[0]);
        return 2;
    }
    transfer_decode_request request{};
    request.transfer_path = argv[1];
    // "-" means no base: base_path stays null for the decoder.
    request.base_path = strcmp(argv[2], "-") == 0 ? nullptr : argv[2];
    request.target_size = strtoll(argv[3], nullptr, 10);
    request.target_sha256 = argv[4];
    request.output_path = argv[5];

    long before = anonymous_kib();
    // The peak starts at the reading before decoding and only rises, so the reported growth is
    // never negative.
    std::atomic<long> peak{before};
    std::atomic<bool> done{false};
    // Polls every millisecond until done is set; a spike shorter than that may be missed. Only
    // this thread writes peak until the join.
    std::thread sampler([&] {
        while (!done) {
            long now = anonymous_kib();
            if (now > peak) {
                peak = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    char hash[sha256_hex_length + 1];
    bounded_string why;
    auto start = std::chrono::steady_clock::now();
    transfer_decode_verdict verdict = decode_transfer(request, hash, why);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Set after the clock stops; peak is read only after join, so it covers the whole decode.
    done = true;
    sampler.join();
    if (verdict != transfer_decoded) {
        fprintf(stderr, "decoding failed: %s\n", why.c_str());
        return 1;
    }
    // For example, 104857600 bytes give 100 MiB, and in 2.00 s that is 50 MiB/s.
    double mib = static_cast<double>(request.target_size) / (1 << 20);
    printf(
        "decoded %.0f MiB in %.2f s (%.0f MiB/s of output, SHA-256 included), anonymous memory +%.1f MiB\n",
        mib, seconds, mib / seconds, static_cast<double>(peak - before) / 1024);
    return 0;
}
