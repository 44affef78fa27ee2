// Where the decoder of a chunked response body stands; http_chunked_body.cpp holds the grammar and the
// decoding. The processor keeps one of these for the message it reads.
#pragma once

#include <cstdint>

struct kest_http_chunked_body {
    // What the decoder waits for next.
    enum state : int32_t {
        not_chunked = 0,  // nothing: the body is not chunked, or its message and trailer are over
        size_line,        // a chunk-size line: the size, blanks, an optional extension, the line end
        data,             // the `remaining` bytes of a chunk's data
        data_end,         // the empty line that ends a chunk's data
        trailer,          // trailer lines after the last chunk, up to the empty line that ends them
    };

    state waits_for = not_chunked;
    // Bytes of the current chunk's data not yet delivered.
    int32_t remaining = 0;
    // Bytes of this body's chunk-size lines besides their size digits.
    int32_t extension_bytes = 0;
};
