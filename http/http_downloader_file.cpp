// The downloader's file form: the request value that sets up a download into a file, the output file
// itself, and the check that an answer continues the bytes a file already holds.
#include "http/http_downloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "support/debug_log.h"

namespace {

// Copies `text` when it may be sent as If-Range; anything else is no validator.
void copy_validator(char (&dest)[kest_http_data_processor_oline::validator_size], const char* text) {
    dest[0] = '\0';
    if (kest_http_data_processor_oline::is_if_range_validator(text)) {
        strcpy(dest, text);
    }
}

// Whether an answer to a request for the rest is of the version the kept bytes are of: a server, or a
// cache before it, that ignored If-Range answers with the other version's validator of the same kind.
bool is_of_version(const kest_http_data_processor_oline& processor, const char* if_range) {
    const char* theirs = if_range[0] == '"' ? processor.etag : processor.last_modified;
    return if_range[0] == '\0' || theirs[0] == '\0' || strcmp(theirs, if_range) == 0;
}

}  // namespace

int kest_http_downloader::download(const char* host, const char* path, const char* destination_name) {
    kest_http_file_request request;
    request.host = host;
    request.path = path;
    request.destination = destination_name;
    request.hasher = body_hasher;
    request.limits = limits;
    return download(request);
}

int kest_http_downloader::download(const kest_http_file_request& request) {
    if (request.host == nullptr) {
        debug_log_line(1, "Error in kest_http_downloader::download(), NULL host.");
        return 0;
    }
    if (request.path == nullptr) {
        debug_log_line(1, "Error in kest_http_downloader::download(), NULL path.");
        return 0;
    }
    if (request.destination == nullptr) {
        debug_log_line(1, "Error in kest_http_downloader::download(), NULL destination file name.");
        return 0;
    }
    if (data_callback != nullptr) {
        debug_log_line(
            1,
            "Error in kest_http_downloader::download(), attempt to do file based download after setting "
            "data callback.");
        return 0;
    }
    destination.set(request.destination);
    resume_from = request.resume_from;
    resource_size = request.resource_size;
    copy_validator(if_range, request.if_range);
    on_restart = request.on_restart;
    body_hasher = request.hasher;
    limits = request.limits;
    keep_partial_file = request.keep_partial_file;
    return download(request.host, request.path);
}

int kest_http_downloader::fail_keeping_partial_file(failure_kind kind) {
    return fail(close_output_file("download") ? kind : failure_local);
}

int64_t kest_http_downloader::sync_output_file() {
    if (output_file == nullptr || fflush(output_file) != 0 || fdatasync(fileno(output_file)) != 0) {
        return -1;
    }
    return body_offset + received;
}

// Closes the output file if it is open: 1, or 0 when the last buffered bytes could not be written.
int kest_http_downloader::close_output_file(const char* operation) {
    if (output_file == nullptr) {
        return 1;
    }
    int closed = fclose(output_file) == 0;
    output_file = nullptr;
    if (!closed) {
        debug_log_line(1,
                       "Warning in kest_http_downloader::%s(), unable to write all data to disk.  Bailing.",
                       operation);
    }
    return closed;
}

int kest_http_downloader::open_output_file(const kest_http_data_processor_oline& processor) {
    bool asked_for_rest = resume_from > 0;
    bool continues = asked_for_rest && processor.status == 206 && processor.has_content_range &&
                     processor.content_range_first == resume_from &&
                     processor.content_range_last == resource_size - 1 &&
                     processor.content_range_length == resource_size &&
                     (processor.chunked || processor.content_length < 0 ||
                      processor.content_length == resource_size - resume_from) &&
                     is_of_version(processor, if_range);
    if (asked_for_rest && !continues && (processor.status == 206 || processor.status == 416)) {
        debug_log_line(1,
                       "Warning in kest_http_downloader::callback_message_received(), the answer (%d) does "
                       "not continue file '%s' from byte %lld.  Aborting download.",
                       processor.status, destination.c_str(), static_cast<long long>(resume_from));
        return fail(failure_range);
    }
    if (processor.status != 200 && !continues) {
        debug_log_line(
            1,
            "Warning in kest_http_downloader::callback_message_received(), download failed for file '%s'.  "
            "Aborting download.",
            destination.c_str());
        return fail(failure_status);
    }
    if (continues) {
        output_file = fopen(destination.c_str(), "r+b");
        struct stat held;
        if (output_file != nullptr &&
            (fstat(fileno(output_file), &held) != 0 || held.st_size != resume_from ||
             fseeko(output_file, 0, SEEK_END) != 0)) {
            debug_log_line(1,
                           "Warning in kest_http_downloader::callback_message_received(), file '%s' does not "
                           "hold the %lld bytes to continue from.  Aborting download.",
                           destination.c_str(), static_cast<long long>(resume_from));
            fclose(output_file);
            output_file = nullptr;
            return fail(failure_range);
        }
        body_offset = resume_from;
        // The answer is of the version the If-Range named, so the whole file is.
        copy_validator(validator, if_range[0] != '\0' ? if_range : processor.response_validator());
    } else {
        if (asked_for_rest) {
            debug_log_line(
                1,
                "Warning in kest_http_downloader::callback_message_received(), the server sent all "
                "of file '%s' instead of the rest from byte %lld.  Starting again.",
                destination.c_str(), static_cast<long long>(resume_from));
            if (body_hasher != nullptr) {
                body_hasher->restart();
            }
            if (on_restart != nullptr) {
                on_restart(user_data);
            }
        }
        output_file = fopen(destination.c_str(), "wb");
        copy_validator(validator, processor.response_validator());
    }
    if (output_file != nullptr) {
        // Pieces arrive in blocks of up to 8192 bytes, seldom aligned with stdio's own 4096-byte
        // buffer, which would then write most of them in two system calls.
        if (!output_buffer) {
            output_buffer.reset(new char[output_buffer_size]);
        }
        setvbuf(output_file, output_buffer.get(), _IOFBF, output_buffer_size);
    }
    if (output_file == nullptr) {
        debug_log_line(
            1,
            "Warning in kest_http_downloader::callback_message_received(), unable to open output file '%s'.  "
            "Aborting download.",
            destination.c_str());
        return fail(failure_local);
    }
    return 1;
}
