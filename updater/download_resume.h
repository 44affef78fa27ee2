// What the partial download in the temporary download file is: the record it was fetched for (name, size
// and hash text of the manifest line) and how many of its first bytes are known to be on disk. Kept as a
// small text file beside the temporary file, replaced whole, so that a launcher killed or cut off in the
// middle of a large file continues it at its next start instead of fetching it again.
#pragma once

#include <cstdint>

#include "support/bounded_string.h"
#include "support/launcher_files.h"  // append_download_resume_path: where the record of a temporary file is

struct download_resume_record {
    bounded_string name;
    bounded_string hash;
    int32_t size = 0;
    int64_t held = 0;  // 0 <= held <= size
    // The validator of the server's answer the held bytes came from, sent as If-Range when they are
    // continued; empty: none known (a record from before validators were kept, or a server without
    // them), and the rest is then asked for without a condition.
    bounded_string validator;
};

// Reads the record at `path`: 1 with its fields; 0 when there is none, and 0 after logging when it is
// damaged (anything but the lines save_download_resume writes, in that order; a validator line that
// could not be sent as If-Range is damage too).
int read_download_resume(const char* path, download_resume_record& record);

// Writes the record through a temporary renamed over `path`, synced. 1, or 0 after logging why (the old
// record stays).
int save_download_resume(const char* path, const download_resume_record& record);

// Removes the record at `path` if there is one. 1, or 0 after logging why it could not be removed.
int remove_download_resume(const char* path);
