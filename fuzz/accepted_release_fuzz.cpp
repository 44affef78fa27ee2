// The accepted-release file as a damaged disk or another program may leave it: read, and what is read
// saved and read again. It must never read as below 0, and a release saved must come back the same.
#include <cstdint>

#include "fuzz/state_file_fuzz.h"
#include "support/debug_log.h"
#include "support/launcher_files.h"
#include "updater/accepted_release.h"

namespace {

std::string save_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_log_level = 0;  // damaged files are expected; keep the run quiet
    save_path = fuzz_save_path(launcher_file_name(launcher_file::accepted_release));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_input_file input(data, size);
    int64_t release = read_accepted_release(input.path.c_str());
    fuzz_check(release >= 0);
    if (release == 0) {
        return 0;
    }
    fuzz_check(save_accepted_release(save_path.c_str(), release) == 1);
    fuzz_check(read_accepted_release(save_path.c_str()) == release);
    return 0;
}
