// The resume record as a damaged disk, a crash or another program may leave it: read, and what is
// accepted saved and read again. An accepted record must describe a possible partial file, hold a
// validator only that can be sent as If-Range, and come back the same.
#include <cstdint>
#include <cstring>

#include "fuzz/state_file_fuzz.h"
#include "http/http_data_processor.h"
#include "support/debug_log.h"
#include "support/launcher_files.h"
#include "updater/download_resume.h"

namespace {

std::string save_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_log_level = 0;  // damaged records are expected; keep the run quiet
    save_path = fuzz_save_path(launcher_file_name(launcher_file::download_resume));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_input_file input(data, size);
    download_resume_record record;
    if (read_download_resume(input.path.c_str(), record) == 0) {
        return 0;
    }
    fuzz_check(record.size >= 0 && record.held >= 0 && record.held <= record.size);
    fuzz_check(record.name.len > 0 && strchr(record.name.c_str(), '\n') == nullptr);
    fuzz_check(strchr(record.hash.c_str(), '\n') == nullptr);
    // A validator is sent as If-Range as it stands: nothing that could not be.
    fuzz_check(record.validator.len == 0 ||
               kest_http_data_processor_oline::is_if_range_validator(record.validator.c_str()));

    fuzz_check(save_download_resume(save_path.c_str(), record) == 1);
    download_resume_record again;
    fuzz_check(read_download_resume(save_path.c_str(), again) == 1);
    fuzz_check(strcmp(again.name.c_str(), record.name.c_str()) == 0 &&
               strcmp(again.hash.c_str(), record.hash.c_str()) == 0 && again.size == record.size &&
               again.held == record.held && strcmp(again.validator.c_str(), record.validator.c_str()) == 0);
    return 0;
}
