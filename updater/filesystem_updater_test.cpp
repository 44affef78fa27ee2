/*
 * Tests tal_filesystem_updater: setting its destination directory and temporary file, loading,
 * pruning and saving the local manifest, deciding which remote entries need an update, and running
 * update_files against a local HTTP server. The server is either update_server, which serves files
 * put into it, or scripted_server, which plays a fixed sequence of socket steps. Most tests go
 * through updater_fixture, which configures the updater, receives its update_progress callbacks
 * into `messages` and `bytes`, and pins its clock so that periodic manifest saves happen only when
 * a test moves time forward. The calls go in this order: configure, optionally load_manifest, then
 * update_files. Each test then checks the installed files, the manifest file, and what the server
 * and the log recorded.
 */
#include "updater/filesystem_updater.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/digest.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/sandbox.h"
#include "testing/scripted_server.h"
#include "testing/temp_directory.h"
#include "updater/testing/update_test_support.h"

namespace {

using script = scripted_server::script;
using strings = std::vector<std::string>;

// Every entry the fixture builds carries this hash, and it is the hash that local_line writes with
// its default seed (see the "Previous" messages in NeedsUpdate). So an entry differs from a
// default local line only in its name or size.
const std::string hash20(20, 'a');

// A configured updater over <dir>/executables, recording what it reports.
struct updater_fixture : update_progress {
    // Declared first because the path members below are initialised in declaration order and are
    // built from it.
    temp_directory dir;
    const std::string destination = dir.file("executables");
    // The temporary file sits inside the destination under the name download.tmp, which the name
    // check refuses as one of the launcher's own files (see NamesThatCannotBecomePaths).
    const std::string temporary = dir.file("executables/download.tmp");
    const std::string manifest_file = dir.file("executables/update_manifest.lst");
    tal_filesystem_updater updater;
    strings messages;
    // One (done_bytes, total_bytes) pair per files_progressed call, in the order the calls came.
    std::vector<std::pair<double, double>> bytes;
    // Entries allocated by update() are freed only in the destructor, so they stay valid for the
    // rest of the test after update_files returns.
    std::vector<manifest_entry*> owned;

    // With verbose 0, only failures, retries and save errors reach `messages` (compare the verbose
    // and quiet tests). The clock never moves, so no periodic save falls due and the manifest is
    // saved only at completion, as the first case of PeriodicSaves shows.
    explicit updater_fixture(int verbose = 1) {
        updater.verbose = verbose;
        updater.progress = this;
        updater.clock_seconds = [] { return time_t{1000}; };
    }
    ~updater_fixture() {
        for (manifest_entry* e : owned) {
            delete e;
        }
    }
    void file_message(const char* text) override { messages.push_back(text); }
    void files_progressed(const update_progress_record& r) override {
        bytes.emplace_back(r.done_bytes, r.total_bytes);
    }

    // An ASSERT inside a helper returns only from the helper, so the calling test goes on after a
    // failed configure, with the failure recorded.
    void configure() {
        ASSERT_EQ(updater.set_destination_path(destination.c_str()), 1);
        ASSERT_EQ(updater.set_temporary_file(temporary.c_str()), 1);
    }
    // Configured with a local manifest that does not exist yet.
    void configure_new() {
        configure();
        // A missing manifest file gives 0 but still records the path, so the first save creates
        // it.
        ASSERT_EQ(updater.load_manifest(manifest_file.c_str()), 0);
    }

    // update_files over entries of these names and sizes; clears what was recorded before.
    int update(const std::vector<std::pair<std::string, int>>& files) {
        pointer_vector list;
        for (const auto& f : files) {
            // Sizes come from the caller, and the hash is always hash20.
            owned.push_back(new manifest_entry(f.first.c_str(), hash20.c_str(), f.second));
            list.append(owned.back());
        }
        // Cleared before the call, so messages from configure or load_manifest are not mixed into
        // what update_files reports.
        messages.clear();
        bytes.clear();
        return updater.update_files("127.0.0.1", update_server::root_path, list);
    }

    std::string installed(const std::string& name) const { return read_file(destination + "/" + name); }
};

// The seed selects the hash that manifest_line writes. InstallsFilesAndSavesOnceAtCompletion uses
// 'c' so that an existing line differs from the remote entry's hash.
std::string local_line(const std::string& name, int size, char seed = 'a') {
    return manifest_line(name, size, seed);
}

}  // namespace

// --- Configuration and the local manifest ---

TEST(FilesystemUpdater, DirectoriesAndTemporaryFile) {
    temp_directory dir;
    write_file(dir.file("plain"), "a file where a directory should be");
    tal_filesystem_updater u;
    // Passing null is refused.
    EXPECT_EQ(u.set_destination_path(nullptr), 0);
    // A path below a regular file is refused, because its directory cannot exist.
    EXPECT_EQ(u.set_destination_path(dir.file("plain/exe").c_str()), 0);
    // Missing parent directories are accepted, and the path is stored as given.
    EXPECT_EQ(u.set_destination_path(dir.file("new/exe").c_str()), 1);
    EXPECT_STREQ(u.destination_path, dir.file("new/exe").c_str());
    // Even though it returns 0, the path is kept. RefusesToStartWithoutUsablePaths relies on this
    // to reach the "unwriteable" check.
    EXPECT_EQ(u.set_temporary_file(dir.file("plain/download.tmp").c_str()), 0);
    EXPECT_STREQ(u.temporary_file, dir.file("plain/download.tmp").c_str());
    // Intermediate directories are created and the file is left empty.
    EXPECT_EQ(u.set_temporary_file(dir.file("t/u/download.tmp").c_str()), 1);
    EXPECT_EQ(read_file(dir.file("t/u/download.tmp")), "");
}

TEST(FilesystemUpdater, LoadManifestReportsAndPrunes) {
    updater_fixture f;
    f.configure();
    write_file(f.destination + "/kept", "x");
    // Only "kept" exists on disk, so of the two loaded lines only one survives.
    write_file(f.manifest_file, manifest_header + local_line("kept", 1) + local_line("gone", 2));
    EXPECT_EQ(f.updater.load_manifest(f.manifest_file.c_str()), 1);
    EXPECT_EQ(f.messages, (strings{"Loaded 2 entries from current manifest file '" + f.manifest_file + "'.",
                                   "Some files were deleted.  Only 1 entries remain."}));
    EXPECT_NE(f.updater.manifest.find_entry("kept"), nullptr);
    EXPECT_EQ(f.updater.manifest.find_entry("gone"), nullptr);
    // Pruning alone does not mark the manifest dirty, so nothing forces the file to be rewritten.
    EXPECT_EQ(f.updater.manifest_dirty, 0);
}

TEST(FilesystemUpdater, MissingManifestIsNotRewritten) {
    updater_fixture f;
    f.configure();
    EXPECT_EQ(f.updater.load_manifest(f.manifest_file.c_str()), 0);
    EXPECT_STREQ(f.updater.manifest_path, f.manifest_file.c_str());
    EXPECT_EQ(f.updater.manifest_dirty, 0);
    // Nothing is dirty, so the completion save writes no file and reports nothing.
    f.updater.save_manifest_on_completion();
    EXPECT_FALSE(file_exists(f.manifest_file));
    EXPECT_TRUE(f.messages.empty());
}

TEST(FilesystemUpdater, DamagedManifestIsRewrittenFromWhatCameBefore) {
    log_capture log;
    updater_fixture f;
    f.configure();
    write_file(f.destination + "/one", "1");
    write_file(f.destination + "/three", "333");
    // Reading stops at the damaged line, so "four" is lost. "two" is then pruned because it is not
    // on disk, which leaves one and three.
    write_file(f.manifest_file, manifest_header + local_line("one", 1) + local_line("two", 2) +
                                    local_line("three", 3) + "damaged line\n" + local_line("four", 4));
    EXPECT_EQ(f.updater.load_manifest(f.manifest_file.c_str()), 0);
    // A damaged file makes load_manifest return 0 but marks the manifest dirty, so the completion
    // save rewrites it from the lines read before the damage.
    EXPECT_EQ(f.updater.manifest_dirty, 1);
    f.updater.save_manifest_on_completion();
    EXPECT_EQ(read_file(f.manifest_file), manifest_header + local_line("one", 1) + local_line("three", 3));
    EXPECT_EQ(f.messages, strings{"Saving file manifest due to completion."});
}

TEST(FilesystemUpdater, NeedsUpdate) {
    updater_fixture f;
    f.configure();
    write_file(f.destination + "/same", "12345");
    write_file(f.manifest_file, manifest_header + local_line("same", 5));
    ASSERT_EQ(f.updater.load_manifest(f.manifest_file.c_str()), 1);
    // Same length as hash20 but a different value, so only the hash differs.
    const std::string other(20, 'b');
    struct {
        const char* name;
        const char* hash;
        int size;
        int result;
        strings messages;
    } cases[] = {
        {"same", hash20.c_str(), 5, 0, {}},
        {"same",
         other.c_str(),
         5,
         1,
         {"Expected        5, " + other, "Previous        5, " + hash20 + " - file 'same'"}},
        {"same",
         hash20.c_str(),
         6,
         1,
         {"Expected        6, " + hash20, "Previous        5, " + hash20 + " - file 'same'"}},
        {"absent", hash20.c_str(), 5, 1, {"File 'absent' missing, should update."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        f.messages.clear();
        manifest_entry remote(c.name, c.hash, c.size);
        // Matching hash and size give 0 silently. A changed hash or size gives 1 with the expected
        // and previous values. A name absent from the manifest gives 1 with a "missing" message.
        EXPECT_EQ(f.updater.needs_update(remote), c.result);
        EXPECT_EQ(f.messages, c.messages);
    }
}

// --- update_files ---

TEST(FilesystemUpdater, RefusesToStartWithoutUsablePaths) {
    // No server runs here: each case stops before any request, with its own return code (1, 2 or
    // 5) and a single message.
    temp_directory dir;
    write_file(dir.file("plain"), "");
    struct {
        const char* name;
        const char* temporary;  // null: never set
        const char* destination;
        int result;
        const char* message;
    } cases[] = {
        {"no temporary file", nullptr, "exe", 1, "No temporary download filename set."},
        {"temporary file unwriteable", "plain/download.tmp", "exe", 5, "Temporary file unwriteable."},
        {"no destination", "download.tmp", nullptr, 2, "No destination path set to store downloaded files."},
        {"destination unwriteable", "download.tmp", "plain/exe", 5,
         "Download base path appears to be unwriteable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        updater_fixture f;
        // A temporary path under the regular file "plain" is stored although setting it fails, so
        // update_files itself finds it unwriteable.
        if (c.temporary != nullptr) {
            f.updater.set_temporary_file(dir.file(c.temporary).c_str());
        }
        if (c.destination != nullptr) {
            f.updater.set_destination_path(dir.file(c.destination).c_str());
        }
        // The temporary file is checked before the destination: the "no destination" case sets
        // only a temporary file, yet still gets code 2.
        EXPECT_EQ(f.update({{"a", 1}}), c.result);
        EXPECT_EQ(f.messages, strings{c.message});
    }
}

TEST(FilesystemUpdater, EmptyListFetchesAndSavesNothing) {
    REQUIRE_SANDBOX();
    update_server server;
    server.start();
    updater_fixture f;
    f.configure_new();
    // An empty list returns 0, sends no request, and, with nothing dirty, leaves the manifest
    // uncreated.
    EXPECT_EQ(f.update({}), 0);
    EXPECT_TRUE(f.messages.empty());
    EXPECT_FALSE(file_exists(f.manifest_file));
    EXPECT_EQ(server.access_log(), "");
}

TEST(FilesystemUpdater, InstallsFilesAndSavesOnceAtCompletion) {
    REQUIRE_SANDBOX();
    log_capture log;
    update_server server;
    server.put_file("client-a", "aaaa");
    server.put_file("sub/dir/client b", "bbbbbb");
    server.put_file("rooted", "rr");
    server.start();
    updater_fixture f;
    f.configure();
    write_file(f.destination + "/client-a", "old version");
    write_file(f.destination + "/kept", "k");
    // client-a's local line has seed 'c' and size 11, so it needs an update. "kept" matches its
    // file and is only carried along.
    write_file(f.manifest_file, manifest_header + local_line("client-a", 11, 'c') + local_line("kept", 1));
    ASSERT_EQ(f.updater.load_manifest(f.manifest_file.c_str()), 1);
    // The sizes total 4 + 6 + 2 = 12. Progress adds each file as it completes: 4, then 10, then 12
    // of 12. "/rooted" is fetched from the root path plus "/rooted" and installed as
    // destination/rooted.
    EXPECT_EQ(f.update({{"client-a", 4}, {"sub/dir/client b", 6}, {"/rooted", 2}}), 0);

    EXPECT_EQ(f.messages, (strings{
                              "Updating file 'client-a'.",
                              "Starting download of file '/downloads/tessar_v3/client-a'.",
                              "Received          4 /         12 bytes.",
                              "Updating file 'sub/dir/client b'.",
                              "Starting download of file '/downloads/tessar_v3/sub/dir/client b'.",
                              "Received         10 /         12 bytes.",
                              "Updating file '/rooted'.",
                              "Starting download of file '/downloads/tessar_v3/rooted'.",
                              "Received         12 /         12 bytes.",
                              "Saving file manifest due to completion.",
                          }));
    EXPECT_EQ(f.installed("client-a"), "aaaa");
    EXPECT_EQ(f.installed("sub/dir/client b"), "bbbbbb");
    EXPECT_EQ(f.installed("rooted"), "rr");
    // The space in "client b" goes out percent-encoded as %20, and the subdirectories of the name
    // appear in the URL.
    EXPECT_EQ(server.access_log(3),
              "\"GET /downloads/tessar_v3/client-a HTTP/1.1\" 200 4\n"
              "\"GET /downloads/tessar_v3/sub/dir/client%20b HTTP/1.1\" 200 6\n"
              "\"GET /downloads/tessar_v3/rooted HTTP/1.1\" 200 2\n");
    // New entries go first, the one installed last at the top; an updated entry keeps its place.
    EXPECT_EQ(read_file(f.manifest_file), manifest_header + local_line("/rooted", 2) +
                                              local_line("sub/dir/client b", 6) + local_line("client-a", 4) +
                                              local_line("kept", 1));
    // A fully successful run logs nothing.
    EXPECT_EQ(log.text(), "");
}

// The bytes of an installed file reach the disk before its rename into place, and the rename before the
// manifest that lists it is saved: otherwise a power cut could leave the saved manifest listing an empty
// client. Seen in the order of the calls of a child that installs one file under strace.
TEST(FilesystemUpdater, InstalledFileIsSyncedBeforeTheManifestListsIt) {
    REQUIRE_SANDBOX();
    updater_fixture f;
    // The child runs the server and the update under a trace of the sync and rename system calls.
    // It exits 0 only if the file was installed with the served bytes.
    traced_outcome run = run_traced_in_child("fsync,fdatasync,rename,renameat,renameat2", [&] {
        scripted_server server(
            script().accept().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello").close(),
            80);
        f.configure_new();
        return f.update({{"client", 5}}) == 0 && f.installed("client") == "hello" ? 0 : 1;
    });
    // Without a trace, the order of calls cannot be checked at all.
    ASSERT_TRUE(run.traced);
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<std::string>& lines = run.calls;
    const std::string& trace = run.text;
    // The first successful rename whose line names `text`.
    auto renamed = [&](const std::string& text) {
        // A match must name `text` and end in " = 0", so failed renames are skipped. When nothing
        // matches, lines.size() is returned, and ASSERT_LT then fails if the install rename is
        // missing.
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.find("rename") != std::string::npos && line.find(text) != std::string::npos &&
                line.size() >= 4 && line.compare(line.size() - 4, 4, " = 0") == 0) {
                return i;
            }
        }
        return lines.size();
    };
    // Searches the half-open range [from, to) for a successful fsync or fdatasync whose descriptor
    // shows `path` in angle brackets.
    auto synced = [&](const std::string& path, size_t from, size_t to) {
        for (size_t i = from; i < to && i < lines.size(); ++i) {
            if (lines[i].find("sync(") != std::string::npos &&
                lines[i].find("<" + path + ">) = 0") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // Both paths are quoted as in the trace, so a rename whose target is destination/client
    // matches, while download.tmp in the other argument does not.
    size_t installed = renamed("\"" + f.destination + "/client\"");
    size_t listed = renamed("\"" + f.manifest_file + "\"");
    ASSERT_LT(installed, listed) << trace;
    // The temporary file's bytes must be synced before it is renamed over the client.
    EXPECT_TRUE(synced(f.temporary, 0, installed)) << "the file before its rename\n" << trace;
    // The destination directory must be synced after the install rename and before the manifest's
    // rename makes the new line durable.
    EXPECT_TRUE(synced(f.destination, installed + 1, listed)) << "the directory before the manifest\n"
                                                              << trace;
}

TEST(FilesystemUpdater, ProgressCountsFailedFilesAsCompleted) {
    REQUIRE_SANDBOX();
    log_capture log;
    update_server server;
    server.put_file("ok", "12345");
    server.start();
    updater_fixture f;
    f.configure_new();
    // The totals are 100 + 5 = 105. The failed file still counts its 100 bytes as done, so the bar
    // reaches 105/105.
    EXPECT_EQ(f.update({{"missing", 100}, {"ok", 5}}), 0);
    EXPECT_EQ(f.messages, (strings{
                              "Updating file 'missing'.",
                              "Starting download of file '/downloads/tessar_v3/missing'.",
                              "Received        100 /        105 bytes.",
                              "Unable to update file 'missing' - download failed.",
                              "Updating file 'ok'.",
                              "Starting download of file '/downloads/tessar_v3/ok'.",
                              "Received        105 /        105 bytes.",
                              "Saving file manifest due to completion.",
                          }));
    // (0, 5) before the piece arrives, then the install.
    EXPECT_EQ(f.bytes, (std::vector<std::pair<double, double>>{{100, 105}, {105, 105}}));
    // A failed file gets no manifest entry.
    EXPECT_EQ(f.updater.manifest.find_entry("missing"), nullptr);
    EXPECT_NE(f.updater.manifest.find_entry("ok"), nullptr);
}

TEST(FilesystemUpdater, BodyWithoutLengthCountsOnce) {
    REQUIRE_SANDBOX();
    // No Content-Length: the body ends when the server closes the connection.
    scripted_server server(script().accept().read_request().send("HTTP/1.1 200 OK\r\n\r\n12345").close(), 80);
    updater_fixture f;
    f.configure_new();
    EXPECT_EQ(f.update({{"a", 5}}), 0);
    EXPECT_EQ(f.installed("a"), "12345");
    ASSERT_FALSE(f.bytes.empty());
    // The five bytes are counted once, not once as data and again at install.
    EXPECT_EQ(f.bytes.back(), std::make_pair(5.0, 5.0));
}

TEST(FilesystemUpdater, WrongSizedDownloadsAreNotInstalled) {
    REQUIRE_SANDBOX();
    log_capture log;
    update_server server;
    server.put_file("longer", "123456");
    server.put_file("shorter", "1234");
    server.start();
    updater_fixture f(0);
    // A 1 ms backoff keeps the four retries of "shorter" fast.
    f.updater.fetch.retry_backoff_ms = 1;
    f.configure_new();
    write_file(f.destination + "/longer", "old");
    write_file(f.destination + "/shorter", "old");
    // A failed file does not fail the run: update_files still returns 0.
    EXPECT_EQ(f.update({{"longer", 5}, {"shorter", 5}}), 0);
    // Too long is final. Too short is tried again: nginx refuses the rest from byte 4 (416), which
    // starts the file again, and it is short again, until the retries without progress are used up.
    EXPECT_EQ(f.messages, (strings{"Unable to update file 'longer' - download failed.",
                                   "Retrying 'shorter' from byte 4.", "Retrying 'shorter' from byte 0.",
                                   "Retrying 'shorter' from byte 4.", "Retrying 'shorter' from byte 0.",
                                   "Unable to update file 'shorter' - download failed."}));
    EXPECT_EQ(f.installed("longer"), "old");
    EXPECT_EQ(f.installed("shorter"), "old");
    EXPECT_EQ(read_file(f.temporary), "1234");  // kept, with its record, for the next run
    // Nothing was installed, so the manifest stays empty, nothing is dirty, and no file is
    // written.
    EXPECT_EQ(f.updater.manifest.head, nullptr);
    EXPECT_FALSE(file_exists(f.manifest_file));
    const std::string shorter =
        "Error in tal_filesystem_updater::download_file(), '/downloads/tessar_v3/shorter' arrived with 4 "
        "bytes, the manifest says 5.\n";
    // Only the log up to and including the "shorter" error is compared; anything logged after it
    // is ignored.
    EXPECT_EQ(log.text().substr(0, log.text().find(shorter) + shorter.size()),
              "Warning in kest_http_downloader::callback_content_data_received(), body longer than 5 bytes.  "
              "Bailing.\n"
              "Error in kest_http_downloader::download(), http data fetch failed.\n"
              "Error in ~kest_tcp_socket(), socket not closed.\n" +
                  shorter);
}

// From a signed manifest a file is installed only with its record's SHA-256, hashed as it arrives.
TEST(FilesystemUpdater, ContentOtherThanTheRecordsHashIsNotInstalled) {
    REQUIRE_SANDBOX();
    log_capture log;
    update_server server;
    server.put_file("good", "good bytes");
    server.put_file("tampered", "evil bytes");
    server.start();
    updater_fixture f(0);
    f.configure_new();
    write_file(f.destination + "/tampered", "old");
    // Content hashing is switched on here, with SHA-256 hex hashes in the entries instead of
    // hash20.
    f.updater.verify_content_hash = 1;
    const std::string good_hash = sha256_hex("good bytes");
    manifest_entry good("good", good_hash.c_str(), 10);
    // Both bodies are 10 bytes, so only the hash tells the two files apart.
    manifest_entry tampered("tampered", sha256_hex("fair bytes").c_str(), 10);
    pointer_vector list;
    list.append(&good);
    list.append(&tampered);
    // update_files is called directly because f.update would give every entry hash20.
    EXPECT_EQ(f.updater.update_files("127.0.0.1", update_server::root_path, list), 0);

    EXPECT_EQ(f.messages,
              (strings{"Unable to update file 'tampered' - content does not match the manifest."}));
    EXPECT_EQ(f.installed("good"), "good bytes");
    EXPECT_EQ(f.installed("tampered"), "old");
    EXPECT_EQ(read_file(f.temporary), "") << "discarded as after a failed download";
    EXPECT_NE(f.updater.manifest.find_entry("good"), nullptr);
    EXPECT_EQ(f.updater.manifest.find_entry("tampered"), nullptr);
    // The error log names both the SHA-256 that arrived and the one in the record.
    EXPECT_EQ(log.text(),
              "Error in tal_filesystem_updater::download_file(), '/downloads/tessar_v3/tampered' "
              "arrived with SHA-256 " +
                  sha256_hex("evil bytes") + ", the manifest says " + sha256_hex("fair bytes") + ".\n");
}

TEST(FilesystemUpdater, EndlessBodyIsAbandonedAtOnce) {
    REQUIRE_SANDBOX();
    log_capture log;
    // Announces far more than the record's size, sends one byte too many, then keeps the line open.
    scripted_server server(script()
                               .accept()
                               .read_request()
                               .send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n12345678901")
                               .stall(),
                           80);
    updater_fixture f(0);
    f.configure_new();
    auto start = std::chrono::steady_clock::now();
    // The record says 10 bytes and the server sends 11. The extra byte alone has to end the
    // download, because the announced length and the stall would keep it open.
    EXPECT_EQ(f.update({{"a", 10}}), 0);
    // A download that went on past the record's size would wait for the stall limit, a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(f.messages, strings{"Unable to update file 'a' - download failed."});
    EXPECT_FALSE(file_exists(f.destination + "/a"));
}

TEST(FilesystemUpdater, ShortBodiesAndStallsFail) {
    REQUIRE_SANDBOX();
    log_capture log;
    // The header announces 10 bytes, and every case sends only 5 of them.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    struct {
        const char* name;
        script plan;
    } cases[] = {
        {"closed early", script().accept().read_request().send(head + "12345").close()},
        {"reset", script().accept().read_request().send(head + "12345").sleep(50).reset()},
        {"stalled", script().accept().read_request().send(head + "12345").stall(5000)},
    };
    // Each is tried again from byte 5; the server's script is over, so every retry stalls, without
    // progress, until the retries are used up. The five bytes stay for the next run.
    const std::string retry = "Retrying 'a' from byte 5.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server(c.plan, 80);
        updater_fixture f(0);
        f.updater.fetch.wait_ms = 100;
        f.updater.fetch.stall_window_ms = 1000;  // a server answering late on a busy machine is no stall
        f.updater.fetch.retry_backoff_ms = 1;
        f.configure_new();
        EXPECT_EQ(f.update({{"a", 10}}), 0);
        // Four retries without progress, then failure.
        EXPECT_EQ(f.messages,
                  (strings{retry, retry, retry, retry, "Unable to update file 'a' - download failed."}));
        EXPECT_FALSE(file_exists(f.destination + "/a"));
        EXPECT_EQ(read_file(f.temporary), "12345");
    }
}

// A file may take the allowance plus its size at the floor rate: 1 s for 4096 bytes without allowance,
// while this server would need 4 s for them (not slow enough to count as stalled).
TEST(FilesystemUpdater, DownloadTimeLimitFollowsTheFileSize) {
    REQUIRE_SANDBOX();
    log_capture log;
    script plan;
    plan.accept().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n");
    for (int i = 0; i < 40; ++i) {
        plan.send(std::string(100, 'x')).sleep(100);
    }
    // The plan sends 40 × 100 + 96 = 4096 bytes, with a 100 ms pause after each of the first 40
    // pieces, about 4 s in all.
    plan.send(std::string(96, 'x')).close();
    scripted_server server(plan, 80);
    updater_fixture f(0);
    f.updater.fetch.time_limit_allowance_ms = 0;
    // The run's downloads may take no longer than the file's own limit either, so it is not tried again.
    f.updater.run_time_allowance_ms = 0;
    f.configure_new();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.update({{"a", 4096}}), 0);
    // The download gave up near its 1 s limit; 990 ms leaves a little slack for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
    EXPECT_EQ(f.messages, strings{"Unable to update file 'a' - download failed."});
    // The time limit, not a stall or a short body, has to be the cause.
    EXPECT_NE(log.text().find("transfer took too long, giving up."), std::string::npos) << log.text();
    EXPECT_FALSE(file_exists(f.destination + "/a"));
}

TEST(FilesystemUpdater, FailedRenameKeepsTheOldVersion) {
    REQUIRE_SANDBOX();
    update_server server;
    server.put_file("locked/client", "new");
    server.put_file("dir", "new");
    server.start();
    updater_fixture f(0);
    f.configure_new();
    // The target's directory is a read-only bind mount; "dir" is a directory that holds a file.
    const std::string locked = f.destination + "/locked";
    mkdir(locked.c_str(), 0700);
    write_file(locked + "/client", "old");
    ASSERT_EQ(mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr), 0);
    // A bind mount of the directory onto itself, remounted read-only, makes renames into it fail
    // while the old file stays readable.
    ASSERT_EQ(mount(nullptr, locked.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    mkdir((f.destination + "/dir").c_str(), 0700);
    write_file(f.destination + "/dir/inside", "x");

    // A read-only target directory and a target that is a non-empty directory both end in the same
    // message, and neither file is replaced.
    EXPECT_EQ(f.update({{"locked/client", 3}, {"dir", 3}}), 0);
    // Unmounted right after the update and before the checks.
    umount(locked.c_str());
    EXPECT_EQ(f.messages, (strings{"Unable to update file 'locked/client' - cannot write new version.",
                                   "Unable to update file 'dir' - cannot write new version."}));
    EXPECT_EQ(f.installed("locked/client"), "old");
    EXPECT_EQ(f.installed("dir/inside"), "x");
    EXPECT_EQ(f.updater.manifest.head, nullptr);
}

TEST(FilesystemUpdater, NamesThatCannotBecomePaths) {
    REQUIRE_SANDBOX();
    log_capture log;
    update_server server;
    server.put_file("ok", "1");
    server.start();
    updater_fixture f(0);
    f.configure_new();
    // A regular file stands where "blocker/deeper" would need a directory.
    write_file(f.destination + "/blocker", "a file where a directory should be");
    // The first three names are refused by the name check before any request. "blocker/deeper/x"
    // passes the name check but fails when its directory is made, so only "ok" is fetched.
    EXPECT_EQ(f.update({{"../escape", 1},
                        {"a/../../escape", 1},
                        {"download.tmp", 1},
                        {"blocker/deeper/x", 1},
                        {"ok", 1}}),
              0);
    EXPECT_EQ(f.messages,
              (strings{
                  "Unable to update file '../escape' - unsafe file name, it has a '..' component.",
                  "Unable to update file 'a/../../escape' - unsafe file name, it has a '..' "
                  "component.",
                  "Unable to update file 'download.tmp' - unsafe file name, it names one of the "
                  "launcher's own files.",
                  "Unable to update file 'blocker/deeper/x' - cannot create directory.",
              }));
    EXPECT_EQ(server.access_log(1), "\"GET /downloads/tessar_v3/ok HTTP/1.1\" 200 1\n");
    // "../escape" would have landed in dir itself, one level above destination.
    EXPECT_FALSE(file_exists(f.dir.file("escape")));
}

// --- When the manifest is saved ---

TEST(FilesystemUpdater, PeriodicSaves) {
    REQUIRE_SANDBOX();
    update_server server;
    server.put_file("a", "1");
    server.put_file("b", "2");
    server.start();
    struct {
        const char* name;
        // Captureless lambdas convert to this plain function pointer, which the fixture's
        // clock_seconds then takes.
        time_t (*clock)();
        strings saves;
    } cases[] = {
        {"the clock stands still: once, at completion",
         [] { return time_t{1000}; },
         {"Saving file manifest due to completion."}},
        // 11 s pass on every reading: each install comes more than ten seconds after the last save.
        {"eleven seconds per reading: after each install",
         [] {
             // Static, so successive readings keep advancing: 1011, 1022, and so on.
             static time_t now = 1000;
             return now += 11;
         },
         {"Saving file manifest.", "Saving file manifest."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        updater_fixture f;
        // Replaces the fixture's still clock before configuring.
        f.updater.clock_seconds = c.clock;
        f.configure_new();
        EXPECT_EQ(f.update({{"a", 1}, {"b", 1}}), 0);
        strings saves;
        for (const std::string& m : f.messages) {
            // Only the "Saving" messages are kept, so the two cases compare the saves alone.
            if (m.compare(0, 6, "Saving") == 0) {
                saves.push_back(m);
            }
        }
        // In the second case the periodic save after "b" leaves nothing dirty, so no completion
        // save follows.
        EXPECT_EQ(saves, c.saves);
        // Either way, the entry installed last ("b") comes first in the saved file.
        EXPECT_EQ(read_file(f.manifest_file), manifest_header + local_line("b", 1) + local_line("a", 1));
    }
}

TEST(FilesystemUpdater, SaveIntervalIsAField) {
    tal_filesystem_updater u;
    EXPECT_EQ(u.save_interval_seconds, 10);
    u.clock_seconds = [] { return time_t{100}; };
    u.manifest_dirty = 1;
    u.last_save_time = 90;  // exactly ten seconds ago: not yet
    // A periodic save needs more than save_interval_seconds to have passed: 100 − 90 = 10 is not
    // enough, so neither the dirty flag nor last_save_time changes.
    u.save_manifest_periodically();
    EXPECT_EQ(u.manifest_dirty, 1);
    EXPECT_EQ(u.last_save_time, 90);
}

TEST(FilesystemUpdater, SaveFailureStopsTheUpdateReportedOnce) {
    REQUIRE_SANDBOX();
    update_server server;
    server.put_file("a", "1");
    server.put_file("b", "2");
    server.start();
    temp_directory dir;
    write_file(dir.file("plain"), "");
    updater_fixture f(0);
    // Eleven seconds pass on every reading, so a save is due right after the first install.
    f.updater.clock_seconds = [] {
        // Each reading adds 11 s, more than the 10 s interval, so the first install already makes
        // a save due.
        static time_t now = 1000;
        return now += 11;
    };
    f.configure();
    // The manifest's directory is a regular file, so no save can succeed.
    f.updater.load_manifest(dir.file("plain/update_manifest.lst").c_str());
    // The save after "a" fails, and the run stops with 6 before fetching "b".
    EXPECT_EQ(f.update({{"a", 1}, {"b", 1}}), 6);
    EXPECT_EQ(f.messages, strings{"Error - unable to save manifest file.  Bailing out."});
    // Stays set after the failure.
    EXPECT_EQ(f.updater.manifest_save_failed, 1);
    EXPECT_EQ(f.installed("a"), "1");
    EXPECT_FALSE(file_exists(f.destination + "/b"));
    // With the failure flag set, the completion save adds no second report.
    f.updater.save_manifest_on_completion();
    EXPECT_EQ(f.messages.size(), 1u);
}
