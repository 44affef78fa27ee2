// The decisions of one file's fetch, without a server: how an answer leaves the file, how the retries
// are counted, and which partial download a file may continue.
#include "updater/file_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_directory.h"

// Only a 200 answer makes the file what the server has; a 206 that continued it leaves it put together
// from pieces. Either way the hasher has seen every byte on disk. Other answers change neither.
TEST(FileFetch, AnswerSaysHowTheFileWasPutTogether) {
    struct {
        const char* name;
        int status;
        int64_t body_offset;
        int64_t received;
        int64_t hashed;
        bool pieced;
    } cases[] = {
        {"200, whole", 200, 0, 1000, 1000, false},
        {"200 after a request for the rest", 200, 0, 300, 300, false},
        {"206 continuing from 500", 206, 500, 200, 700, true},
        {"206 that did not continue the file", 206, 0, 0, 7, true},
        {"404", 404, 0, 0, 7, true},
        {"no answer", 0, 0, 0, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_fetch::progress p;
        p.hashed = 7;
        p.pieced = true;
        file_fetch::note_answer(p, c.status, c.body_offset, c.received);
        EXPECT_EQ(p.hashed, c.hashed);
        EXPECT_EQ(p.pieced, c.pieced);
    }
}

// Each attempt that takes the file further than ever gives the whole budget back; after three retries
// in a row without progress the file fails.
TEST(FileFetch, RetriesEndAfterThreeWithoutProgress) {
    struct {
        const char* name;
        int64_t start;
        std::vector<int64_t> held_after;  // each attempt's end
        int allowed;                      // attempts after which another may follow
    } cases[] = {
        {"nothing ever arrives", 0, {0, 0, 0, 0}, 3},
        {"breaks where it was kept", 500, {500, 500, 500, 500}, 3},
        {"progress resets the count", 0, {0, 0, 100, 100, 100, 200, 200, 200, 200, 200}, 9},
        {"starting again below the most is no progress", 0, {600, 300, 500, 600, 600}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_fetch::progress p;
        p.held = p.most_held = c.start;
        int allowed = 0;
        for (int64_t held : c.held_after) {
            if (!file_fetch::may_retry_after(p, held)) {
                break;
            }
            ++allowed;
        }
        EXPECT_EQ(allowed, c.allowed);
    }
}

// A kept partial download is continued only by the file its record names, of that size and hash, and
// only while it is shorter than the file; anything else is emptied with its record.
TEST(FileFetch, PartialDownloadIsTakenOnlyByItsOwnRecord) {
    struct {
        const char* name;
        const char* file;
        int32_t size;
        const char* hash;
        int64_t taken;
    } cases[] = {
        {"its own record", "client", 1000, "abc", 500},
        {"another file", "other", 1000, "abc", 0},
        {"another size", "client", 999, "abc", 0},
        {"another hash", "client", 1000, "abd", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_directory dir;
        const std::string temporary = dir.file("download.tmp");
        const std::string record = dir.file("download_resume.txt");
        write_file(temporary, std::string(500, 'x'));
        download_resume_record r;
        r.name.set("client");
        r.hash.set("abc");
        r.size = 1000;
        r.held = 500;
        ASSERT_EQ(save_download_resume(record.c_str(), r), 1);
        log_capture log;
        partial_download partial;
        partial.set_file(temporary.c_str());
        partial.check();
        EXPECT_TRUE(partial.kept_for_next_run());
        EXPECT_EQ(partial.take(c.file, c.size, c.hash), c.taken);
        EXPECT_EQ(read_file(temporary).size(), static_cast<size_t>(c.taken));
        EXPECT_EQ(file_exists(record), c.taken > 0);
        EXPECT_EQ(log.text(), c.taken > 0 ? ""
                                          : "Warning in tal_filesystem_updater::update_files(), the partial "
                                            "download of 'client' is not of the file fetched now; discarding "
                                            "it.\n");
    }
}

// Once its file is installed and the manifest saved, the record goes; one no file took goes with the
// bytes it names.
TEST(FileFetch, RunEndRemovesWhatNoLongerDescribesAPartialFile) {
    temp_directory dir;
    const std::string temporary = dir.file("download.tmp");
    const std::string record = dir.file("download_resume.txt");
    for (bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "installed" : "not taken");
        write_file(temporary, std::string(500, 'x'));
        download_resume_record r;
        r.name.set("client");
        r.hash.set("abc");
        r.size = 1000;
        r.held = 500;
        ASSERT_EQ(save_download_resume(record.c_str(), r), 1);
        partial_download partial;
        partial.set_file(temporary.c_str());
        partial.check();
        if (taken) {
            partial.begin("client", 1000, "abc", partial.take("client", 1000, "abc"));
            partial.arrived_whole();
            EXPECT_TRUE(file_exists(record));
        }
        partial.end_run();
        EXPECT_FALSE(file_exists(record));
        EXPECT_EQ(read_file(temporary), taken ? std::string(500, 'x') : "");
    }
}
