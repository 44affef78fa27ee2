// zstd compression for the transfers a publication offers: a file compressed on its own, or a patch, the
// file compressed with an earlier file as its reference prefix. Both use long-distance matching and the
// window transfer_window_log() allows for the sizes, so that a match may reach anywhere in the base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A regular file mapped read-only, whole, unmapped on destruction. An empty file maps to nothing.
class mapped_file {
  public:
    mapped_file() = default;
    ~mapped_file();
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;

    // 1, or 0 with errno.
    int map(const std::string& path);
    const void* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

// Compresses `target` at `level` into `out_fd` from its current offset, as one frame that records the
// target's size, with `base` (may be null when base_size is 0) as the reference prefix. The number of
// bytes written, or -1 with errno (EIO when zstd itself failed). Memory: zstd's tables for the level and
// window, and one output block; the input is read from the mappings in place.
int64_t zstd_compress_transfer(const mapped_file& target, const mapped_file* base, int level, int out_fd);
