/*
 * Tests run_executable_updater end to end against a local nginx (update_server) or a
 * scripted_server. They check the exact console and log text, which manifest records get fetched,
 * runs that abort, and the disk-space check. They also test the decide_record rule alone, and the
 * worker entry executable_updater_thread with its lock release and finished flag. run_fixture
 * builds a destination directory with a local manifest and runs the updater over it; serve
 * publishes files plus a gzipped manifest and must come before the run; fetched_files reads back
 * from nginx's access log what was requested. beta_mode, released and shared_finished are
 * process-wide, so each test that uses them resets them first.
 */
#include "updater/update_run.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/config_directory.h"
#include "support/worker_thread.h"
#include "testing/log_capture.h"
#include "testing/sandbox.h"
#include "testing/scripted_server.h"
#include "testing/temp_directory.h"
#include "updater/testing/update_test_support.h"

namespace {

using script = scripted_server::script;
using strings = std::vector<std::string>;

// A std::string copy of the remote list name: run() passes its c_str() and fetched_files compares
// paths against it.
const std::string list = update_server::list;

// Read by the run through beta_enabled, so a test switches beta mode by storing here before the
// run; Selection stores 0 again at its end so later tests run in normal mode. It is atomic because
// the worker tests call beta_enabled from another thread.
std::atomic<int> beta_mode{0};
int beta_enabled() {
    return beta_mode.load();
}

// A clock that never advances: the once-per-second percentage lines never print, which is why most
// expected console texts have none.
time_t still_clock() {
    return 1000;
}

// The percentages a window shows.
class progress_recorder : public update_progress {
  public:
    // Keeps every value in call order; a single-file install is expected to leave {0, 100}.
    void files_progressed(const update_progress_record& r) override { values.push_back(r.percent()); }
    std::vector<double> values;
};

// What the window does with progress, without a display: the worker posts each value to a queue, and
// the main thread takes them from it while the run goes on.
class posted_progress : public update_progress {
  public:
    // Runs on the worker thread, so pending_ is only touched under mutex_, the same lock take()
    // holds on the main thread.
    void files_progressed(const update_progress_record& r) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(r.percent());
    }
    // The swap empties pending_ under the lock, so each posted value is handed out once and in
    // posting order, which the sorted check in the progress test relies on.
    std::vector<double> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> taken;
        taken.swap(pending_);
        return taken;
    }

  private:
    std::mutex mutex_;
    std::vector<double> pending_;
};

// A HOME of the test's own with the launcher's configuration directory in it, as the worker expects.
struct worker_home {
    temp_directory home;
    std::string destination;
    std::string manifest;

    // False when the configuration directory could not be made.
    bool set_up() {
        // Overwrites HOME (the third argument 1), so the configuration directory is made inside
        // this test's temporary home.
        setenv("HOME", home.path().c_str(), 1);
        kest_client_forget_config_directory();  // whatever an earlier test of this process chose
        // Anything other than 1 counts as failure; destination and manifest stay empty then, and
        // callers ASSERT on the result.
        if (kest_client_set_up_config_directory("Varnholt") != 1) {
            return false;
        }
        // The worker derives its own paths from the same configuration directory, so these must
        // match what the job is given and what the checks read.
        destination = std::string(get_config_directory()) + "/executables";
        manifest = destination + "/update_manifest.lst";
        return true;
    }
};

// A file on the server and its record in the remote manifest (the hash is made from `seed`).
struct remote_file {
    std::string name;
    int size;
    char seed = 'a';
    // The content depends only on size, never on seed, so two records differing only in seed have
    // identical files but different hashes.
    std::string content() const { return std::string(static_cast<size_t>(size), 'n'); }
    std::string line() const { return manifest_line(name, size, seed); }
};

// An executables directory with its local manifest, and the run over it.
struct run_fixture {
    temp_directory dir;
    // All three paths sit inside the temporary directory; only the executables directory is
    // created, by the constructor.
    const std::string destination = dir.file("executables");
    const std::string manifest = dir.file("executables/update_manifest.lst");
    const std::string temporary = dir.file("executables/download.tmp");
    // Atomic because the run takes a pointer to it; 1 adds the per-record console lines checked in
    // UpToDateVerbosely.
    std::atomic<int> verbose{0};
    progress_recorder window;
    // Defaults to still_clock; PercentageLinesOncePerSecond replaces it before calling run.
    time_t (*clock)() = still_clock;

    // The directory must exist before installed() or local_file() write into it; the mkdir result
    // is ignored.
    run_fixture() { mkdir(destination.c_str(), 0700); }

    void local_file(const std::string& name, const std::string& content) const {
        write_file(destination + "/" + name, content);
    }
    // The local manifest lists these records, and their files exist with the server's content.
    void installed(const std::vector<remote_file>& files) const {
        // The header comes first, then one record line per file in the given order, with each file
        // written at its listed size so that sizes match.
        std::string text = manifest_header;
        for (const remote_file& f : files) {
            text += f.line();
            local_file(f.name, f.content());
        }
        write_file(manifest, text);
    }

    // The run's result; its console output goes to `console`.
    int run(std::string& console) {
        // The fields, in order, are the progress window, verbose flag, beta callback and clock; no
        // server settings are given here.
        update_run_options options{&window, &verbose, beta_enabled, clock, nullptr};
        // Captures console output only while it lives; the text is read before the capture goes
        // out of scope.
        console_capture capture;
        int result = run_executable_updater(options, "127.0.0.1", update_server::root_path, list.c_str(),
                                            manifest.c_str(), destination.c_str(), temporary.c_str());
        console = capture.text();
        return result;
    }
};

// Starts nginx with these remote files and their manifest.
void serve(update_server& server, const std::vector<remote_file>& files) {
    // The remote manifest keeps the order of `files`, and that order decides which record counts
    // as the first plain or first beta one.
    std::string text;
    for (const remote_file& f : files) {
        text += f.line();
        server.put_file(f.name, f.content());
    }
    server.put_manifest(gzip_text(text));
    // Started last, so the files and the manifest are all in place before any request can arrive.
    server.start();
}

// The paths requested after the manifest, from nginx's access log.
strings fetched_files(const update_server& server, size_t expected) {
    // Asks for expected + 1 log lines: the manifest request plus one per fetched file.
    std::string log = server.access_log(expected + 1);
    strings paths;
    // For a log line "\"GET /downloads/tessar_v3/client-2 HTTP/1.1\" 200 5", the path runs from
    // after this prefix to the next space, giving "client-2".
    const std::string prefix = std::string("\"GET ") + update_server::root_path + "/";
    // ++at moves the search one character past the current match, so the same request is not found
    // again.
    for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos; ++at) {
        size_t start = at + prefix.size();
        std::string path = log.substr(start, log.find(' ', start) - start);
        // Manifest requests are dropped, so the result lists only the files fetched, in request
        // order.
        if (path != list) {
            paths.push_back(path);
        }
    }
    return paths;
}

}  // namespace

// --- Console output, exactly ---

TEST(UpdateRun, UpToDateQuietly) {
    REQUIRE_SANDBOX();
    // Default level: a quiet run that is already up to date must leave the log empty.
    log_capture log;
    const std::vector<remote_file> files = {{"client-2", 5}, {"client-1", 3}};
    update_server server;
    serve(server, files);
    run_fixture f;
    f.installed(files);
    std::string console;
    EXPECT_EQ(f.run(console), 1);
    EXPECT_EQ(console, "..\nEverything appears to be up to date already.\n");
    // Zero expected files: nothing was requested after the manifest.
    EXPECT_EQ(fetched_files(server, 0), strings{});
    EXPECT_EQ(log.text(), "");
}

TEST(UpdateRun, UpToDateVerbosely) {
    REQUIRE_SANDBOX();
    // Level 3 makes the log include the opened-logfile line and the settings block checked below.
    log_capture log(3);
    const std::vector<remote_file> files = {{"client-2", 5}, {"client-1", 3}};
    update_server server;
    serve(server, files);
    run_fixture f;
    f.installed(files);
    // Set after f.installed and before run; the run reads it through the pointer in options.
    f.verbose = 1;
    std::string console;
    EXPECT_EQ(f.run(console), 1);
    EXPECT_EQ(console,
              "..\n"
              "Retrieved 2 records from remote server.\n"
              "Loaded 2 entries from current manifest file '" +
                  f.manifest +
                  "'.\n"
                  "File 'client-2' up to date.\n"
                  "File 'client-1' up to date.\n"
                  "Everything appears to be up to date already.\n");
    EXPECT_EQ(log.text(), "kest_client_try_open_debug_logfile() opened logfile '" + log.path() +
                              "'\n"
                              "Filesystem updater -------\n"
                              "Server name:       127.0.0.1\n"
                              "Root path:         /downloads/tessar_v3\n"
                              "Remote file list:  manifest_linux32_executables.txt.gz\n"
                              "Local manifest:    " +
                              f.manifest +
                              "\n"
                              "Destination path:  " +
                              f.destination +
                              "\n"
                              "Temporary file:    " +
                              f.temporary + "\n");
}

// With no local manifest, only the first plain record, client-2, is fetched; client-1 is reported
// missing but is not taken.
TEST(UpdateRun, MissingLocalManifestIsCreatedAfterTheInstall) {
    REQUIRE_SANDBOX();
    const std::vector<remote_file> files = {{"client-2", 5}, {"client-1", 3}};
    for (int verbose : {0, 1}) {
        SCOPED_TRACE(verbose);
        log_capture log;
        update_server server;
        serve(server, files);
        run_fixture f;
        f.verbose = verbose;
        std::string console;
        EXPECT_EQ(f.run(console), 1);
        const std::string creating =
            "Unable to load local manifest file '" + f.manifest + "', creating new.\n";
        if (verbose) {
            EXPECT_EQ(console,
                      "..\n"
                      "Retrieved 2 records from remote server.\n" +
                          creating + "No backing file for '" + f.destination +
                          "/client-2'.\n"
                          "File 'client-2' missing, should update.\n"
                          "Found first file 'client-2'.\n"
                          "No backing file for '" +
                          f.destination +
                          "/client-1'.\n"
                          "File 'client-1' missing, should update.\n"
                          "One file to update.\n"
                          "Updating file 'client-2'.\n"
                          "Starting download of file '/downloads/tessar_v3/client-2'.\n"
                          "..\n"
                          "Received          5 /          5 bytes.\n"
                          "Saving file manifest due to completion.\n");
        } else {
            EXPECT_EQ(console, "..\n" + creating + "One file to update.\n");
        }
        EXPECT_EQ(read_file(f.destination + "/client-2"), "nnnnn");
        // The new manifest holds only the installed record, not the missing client-1 that was left
        // unfetched.
        EXPECT_EQ(read_file(f.manifest), manifest_header + files[0].line());
        EXPECT_EQ(f.window.values, (std::vector<double>{0, 100}));
    }
}

// Each case swaps the clock: whether a percentage line prints depends on the reading having
// reached a new second.
TEST(UpdateRun, PercentageLinesOncePerSecond) {
    REQUIRE_SANDBOX();
    struct {
        const char* name;
        int size;
        time_t (*clock)();
        std::string lines;
        std::vector<double> window;
    } cases[] = {
        {"the clock stands still", 5, still_clock, "", {0, 100}},
        {"a new second on every reading",
         5,
         [] {
             // These lambdas capture nothing so they convert to time_t(*)(); the counter lives in
             // a static, one per lambda, so each case starts from 0.
             static time_t now = 0;
             return ++now;
         },
         "  0.0% complete.\n100.0% complete.\n",
         {0, 100}},
        // Nothing to download: the total of 0 bytes is taken as 1.
        {"a total of 0 bytes",
         0,
         [] {
             static time_t now = 0;
             return ++now;
         },
         "  0.0% complete.\n",
         {0}},
    };
    // Each case uses a fresh server and fixture, so the local manifest is missing every time and
    // the "creating new" line is always expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<remote_file> files = {{"client", c.size}};
        update_server server;
        serve(server, files);
        run_fixture f;
        f.clock = c.clock;
        std::string console;
        log_capture log;
        EXPECT_EQ(f.run(console), 1);
        EXPECT_EQ(console, "..\nUnable to load local manifest file '" + f.manifest + "', creating new.\n" +
                               "One file to update.\n" + c.lines);
        EXPECT_EQ(f.window.values, c.window);
        EXPECT_EQ(read_file(f.manifest), manifest_header + files[0].line());
    }
}

// --- Which records are fetched ---

TEST(UpdateRun, Selection) {
    // Each case lists remote records, installed records, extra local files and beta mode, then the
    // files expected to be fetched in order.
    REQUIRE_SANDBOX();
    const remote_file plain_a{"client-2", 5}, plain_b{"client-1", 3}, beta_a{"client-beta-2", 4},
        beta_b{"client-beta-1", 2};
    // Same name and size as plain_a but a different hash, so only the hash comparison can select
    // it.
    const remote_file plain_a_new_hash{"client-2", 5, 'b'};
    struct {
        const char* name;
        std::vector<remote_file> remote;
        std::vector<remote_file> installed;
        std::vector<std::pair<std::string, std::string>> other_local_files;
        int beta;
        strings fetched;
        const char* count_line;
    } cases[] = {
        {"first plain record current, second missing",
         {plain_a, plain_b},
         {plain_a},
         {},
         0,
         {},
         "Everything appears to be up to date already."},
        {"only the first plain record", {plain_a, plain_b}, {}, {}, 0, {"client-2"}, "One file to update."},
        {"a new hash of the same size",
         {plain_a_new_hash, plain_b},
         {plain_a},
         {},
         0,
         {"client-2"},
         "One file to update."},
        {"beta mode: only the first beta record",
         {plain_a, beta_a, beta_b},
         {plain_a},
         {},
         1,
         {"client-beta-2"},
         "One file to update."},
        {"normal mode: never a beta record",
         {plain_a, beta_a, beta_b},
         {plain_a},
         {},
         0,
         {},
         "Everything appears to be up to date already."},
        {"beta mode, first plain and first beta",
         {beta_a, plain_a, beta_b, plain_b},
         {},
         {},
         1,
         {"client-beta-2", "client-2"},
         "2 files to update."},
        {"a local file of another size, anywhere, even beta in normal mode",
         {plain_a, plain_b, beta_a, beta_b},
         {plain_a},
         {{"client-1", "x"}, {"client-beta-1", "xxx"}},
         0,
         {"client-1", "client-beta-1"},
         "2 files to update."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        update_server server;
        serve(server, c.remote);
        run_fixture f;
        f.installed(c.installed);
        for (const auto& file : c.other_local_files) {
            f.local_file(file.first, file.second);
        }
        // Must be stored before the run: beta_enabled reads it while records are selected.
        beta_mode = c.beta;
        std::string console;
        EXPECT_EQ(f.run(console), 1);
        // Framed by newlines so the count line must stand as a whole line, not as part of a longer
        // one.
        EXPECT_NE(console.find(std::string("\n") + c.count_line + "\n"), std::string::npos) << console;
        // Checks both which files were fetched and in what order, since the access log keeps
        // request order.
        EXPECT_EQ(fetched_files(server, c.fetched.size()), c.fetched);
        for (const std::string& name : c.fetched) {
            for (const remote_file& r : c.remote) {
                if (r.name == name) {
                    EXPECT_EQ(read_file(f.destination + "/" + name), r.content()) << name;
                }
            }
        }
    }
    // Restores normal mode for the tests that follow in this process.
    beta_mode = 0;
}

// The rule alone, one record at a time: what it decides, what it remembers, and what it asks.
TEST(RecordSelection, DecisionsForOneRecord) {
    using why = record_selection;
    // Default state: neither first record taken yet. In plain_seen the first plain record is
    // taken, in beta_seen the first beta one, and in both_seen both; the expectations read
    // first_plain_pending and first_beta_pending accordingly.
    const record_selection_state fresh;
    const record_selection_state plain_seen{false, true};
    const record_selection_state beta_seen{true, false};
    const record_selection_state both_seen{false, false};
    const std::string hash(64, 'a');
    // Bit flags for the questions: size is set when the local size is asked, needs when
    // needs_update is asked; both = 3.
    constexpr int size = 1, needs = 2, both = size | needs;
    struct {
        const char* name;
        // The record's size is 10, so 10 matches and 7 differs; -1 (no file) is never a size
        // difference, as the rows with -1 show.
        int64_t local_size;  // -1: no local file
        bool needs_update;
        bool beta_mode;
        record_selection_state before;
        why expected;
        record_selection_state after;
        int asked;  // the questions asked
    } cases[] = {
        {nullptr, 10, true, true, fresh, why::no_name, fresh, 0},
        {"../escape", 10, true, true, fresh, why::unsafe_name, fresh, 0},  // not a first record either
        {"lock.tmp", -1, true, true, fresh, why::unsafe_name, fresh, 0},
        {"client-2", 7, false, false, fresh, why::size_differs, plain_seen, size},
        {"client-2", 7, false, false, both_seen, why::size_differs, both_seen, size},  // whatever its place
        {"client-2-beta", 7, false, false, fresh, why::size_differs, beta_seen,
         size},  // even outside beta mode
        {"client-2", 10, false, false, fresh, why::up_to_date, plain_seen, both},
        {"client-2", -1, false, false, fresh, why::up_to_date, plain_seen, both},
        {"client-2", -1, true, false, fresh, why::first_plain, plain_seen, both},
        {"client-2", 10, true, true, beta_seen, why::first_plain, both_seen, both},
        {"client-2", -1, true, false, plain_seen, why::later_plain, plain_seen, both},
        {"client-2-beta", -1, true, true, fresh, why::first_beta, beta_seen, both},
        {"client-2-beta", -1, true, false, fresh, why::beta_mode_off, beta_seen, both},
        {"client-2-beta", -1, true, true, beta_seen, why::later_beta, beta_seen, both},
        {"client-2-Beta", -1, true, false, plain_seen, why::later_plain, plain_seen, both},  // case matters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        // Every record has size 10; only the name and the callbacks' answers vary between cases.
        manifest_entry record(c.name, hash.c_str(), 10);
        record_selection_state state = c.before;
        int asked = 0;
        // Unsafe or missing names return before either callback, so asked stays 0; a size mismatch
        // is decided after the size question alone.
        record_decision d = decide_record(
            record, c.beta_mode, state,
            [&]() -> int64_t {
                asked |= size;
                return c.local_size;
            },
            [&]() {
                asked |= needs;
                return c.needs_update;
            });
        EXPECT_EQ(d.why, c.expected);
        // Only these three reasons select a record; later ones, up-to-date ones and beta ones with
        // beta mode off are not fetched.
        bool taken = c.expected == why::size_differs || c.expected == why::first_plain ||
                     c.expected == why::first_beta;
        EXPECT_EQ(d.selected, taken);
        EXPECT_EQ(state.first_plain_pending, c.after.first_plain_pending);
        EXPECT_EQ(state.first_beta_pending, c.after.first_beta_pending);
        EXPECT_EQ(asked, c.asked);
    }
    // Null callbacks are passed on purpose: an unsafe name is rejected before any callback would
    // be called.
    manifest_entry escape("../escape", hash.c_str(), 10);
    record_selection_state state;
    // The verdict names the kind of unsafe name; here the '..' component.
    EXPECT_EQ(decide_record(escape, false, state, nullptr, nullptr).verdict, manifest_name_parent_component);
}

TEST(UpdateRun, UnsafeRemoteNamesAreSkipped) {
    REQUIRE_SANDBOX();
    log_capture log;
    update_server server;
    // "../escape" would land beside the executables directory; the next plain record is the first.
    // "xx-rw-test.qqq/x" would make the writability probe's name a directory: no later run could start.
    server.put_manifest(gzip_text(manifest_line("../escape", 3) + manifest_line("sub/../../x", 3) +
                                  manifest_line("lock.tmp", 3) + manifest_line("xx-rw-test.qqq/x", 3) +
                                  manifest_line("client", 3)));
    server.put_file("client", "nnn");
    server.start();
    run_fixture f;
    // Beside the executables directory, where '../escape' would resolve; its 4 bytes against the
    // record's 3 would select it if the name were not rejected first.
    write_file(f.dir.file("escape"), "abcd");  // a size mismatch would select it
    std::string console;
    EXPECT_EQ(f.run(console), 1);
    const std::string skipped =
        "Skipping unsafe file name '../escape' in remote manifest, it has a '..' component.\n"
        "Skipping unsafe file name 'sub/../../x' in remote manifest, it has a '..' component.\n"
        "Skipping unsafe file name 'lock.tmp' in remote manifest, it names one of the launcher's own "
        "files.\n"
        "Skipping unsafe file name 'xx-rw-test.qqq/x' in remote manifest, it names one of the launcher's "
        "own files.\n";
    // Each skip line is printed even without verbose output, and "client" is still counted as the
    // one file to update.
    EXPECT_EQ(console, "..\nUnable to load local manifest file '" + f.manifest + "', creating new.\n" +
                           skipped + "One file to update.\n");
    EXPECT_EQ(fetched_files(server, 1), strings{"client"});
    // Untouched: the escaped path was never written.
    EXPECT_EQ(read_file(f.dir.file("escape")), "abcd");
    EXPECT_FALSE(file_exists(f.dir.file("xx-rw-test.qqq")));
    // The same skip lines also go to the log, and nothing else does.
    EXPECT_EQ(log.text(), skipped);
}

TEST(UpdateRun, CarriageReturnLineFeedManifest) {
    REQUIRE_SANDBOX();
    log_capture log;
    update_server server;
    std::string line = manifest_line("client", 3);
    // The last '\n' of the record is replaced by "\r\n".
    server.put_manifest(gzip_text(line.substr(0, line.size() - 1) + "\r\n"));
    server.put_file("client", "nnn");
    server.start();
    run_fixture f;
    std::string console;
    EXPECT_EQ(f.run(console), 1);
    EXPECT_EQ(fetched_files(server, 1), strings{"client"});
    // The saved local manifest holds the line without the '\r'.
    EXPECT_EQ(read_file(f.manifest), manifest_header + line);
}

TEST(UpdateRun, DamagedLocalManifestHealsWithNothingToFetch) {
    REQUIRE_SANDBOX();
    log_capture log;
    const std::vector<remote_file> files = {{"client-2", 5}, {"client-1", 3}};
    update_server server;
    serve(server, files);
    run_fixture f;
    f.installed(files);
    // One unreadable line in the middle makes the whole local manifest count as unloadable, so the
    // run starts a new one.
    write_file(f.manifest, manifest_header + files[0].line() + "not a manifest line\n" + files[1].line());
    std::string console;
    EXPECT_EQ(f.run(console), 1);
    EXPECT_EQ(console, "..\nUnable to load local manifest file '" + f.manifest +
                           "', creating new.\n"
                           "Everything appears to be up to date already.\n");
    // The rewritten manifest keeps only client-2's record.
    EXPECT_EQ(read_file(f.manifest), manifest_header + files[0].line());
    // The next run loads it again.
    EXPECT_EQ(f.run(console), 1);
    // The second run loads the rewritten manifest, so no "creating new" line appears.
    EXPECT_EQ(console, "..\nEverything appears to be up to date already.\n");
}

// --- Runs that stop early ---

TEST(UpdateRun, AbandonedRuns) {
    // One server serves every case; each case either deletes the manifest from its docroot or puts
    // it back.
    REQUIRE_SANDBOX();
    log_capture log;
    update_server server;
    serve(server, {{"client", 3}});
    struct {
        const char* name;
        std::string destination;  // relative to the fixture's directory; empty: the fixture's own
        std::string temporary;
        bool remove_manifest;
        std::string printed;
    } cases[] = {
        {"manifest missing on the server", "", "", true,
         "Error fetching update file 'manifest_linux32_executables.txt.gz' from remote server, aborting "
         "update.\n"},
        {"destination unusable", "plain/executables", "", false,
         "Unable to set download target directory, to '<destination>', aborting update.\n"},
        {"temporary file unusable", "", "plain/download.tmp", false,
         "Unable to access temporary download file '<temporary>', aborting update.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remove_manifest) {
            // Only the first case removes the manifest; later cases put_manifest again before
            // running.
            unlink((server.docroot().path() + update_server::root_path + "/" + list).c_str());
        } else {
            server.put_manifest(gzip_text(manifest_line("client", 3)));
        }
        temp_directory dir;
        // "plain" is an ordinary file, so paths beneath it such as "plain/executables" cannot be
        // made into a directory or a file.
        write_file(dir.file("plain"), "");
        const std::string destination = c.destination.empty() ? dir.file("exe") : dir.file(c.destination);
        const std::string temporary =
            c.temporary.empty() ? dir.file("exe/download.tmp") : dir.file(c.temporary);
        // No window, no verbose flag and no beta callback are given; still_clock keeps percentage
        // lines out of the console.
        update_run_options options{nullptr, nullptr, nullptr, still_clock, nullptr};
        console_capture capture;
        int result = run_executable_updater(options, "127.0.0.1", update_server::root_path, list.c_str(),
                                            dir.file("exe/update_manifest.lst").c_str(), destination.c_str(),
                                            temporary.c_str());
        std::string console = capture.text();
        // Every abandoned run returns 0, unlike the 1 of a completed or up-to-date run.
        EXPECT_EQ(result, 0);
        std::string printed = c.printed;
        // Replaces the first occurrence of each placeholder with the path this case actually used.
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"<destination>", destination},
                                          {"<temporary>", temporary}}) {
            size_t at = printed.find(mark);
            if (at != std::string::npos) {
                printed.replace(at, mark.size(), value);
            }
        }
        // When the manifest fetch fails, not even the first ".." line is printed.
        EXPECT_EQ(console, (c.remove_manifest ? "" : "..\n") + printed);
        EXPECT_FALSE(file_exists(dir.file("exe/client")));
    }
}

// --- The worker entry ---

namespace {

// What record_release saw: fd starts at -2 so a call with -1 can be told from no call, and
// finished_at_release holds shared_finished as it was at the moment of release.
struct release_record {
    std::atomic<int> calls{0};
    std::atomic<int> fd{-2};
    std::atomic<int> finished_at_release{-1};
};
// Global because record_release is a plain function pointer in the job and has no context to write
// to.
release_record released;
std::atomic<int> shared_finished{0};

// Returns 1 and records the descriptor it was handed, the finished flag at that moment, and the
// call count.
int record_release(int fd) {
    released.fd = fd;
    released.finished_at_release = shared_finished.load();
    released.calls++;
    return 1;
}

}  // namespace

// Files that cannot fit are not fetched at all: the run says what is missing and the installed client
// boots. MB are of 1048576 bytes, the need rounded up and the room rounded down.
TEST(UpdateRun, NotEnoughDiskSpaceFetchesNothing) {
    // client-2 needs 3 MiB + 1 byte, which rounds up to 4 MB; the 2 MiB tmpfs, already holding
    // client-1 and the manifest, has under 2 MiB free, which rounds down to 1 MB.
    REQUIRE_SANDBOX();
    log_capture log;
    const std::vector<remote_file> files = {{"client-2", 3 * 1048576 + 1}, {"client-1", 3}};
    update_server server;
    serve(server, files);
    run_fixture f;
    // A 2 MiB tmpfs mounted over the empty executables directory; mounting needs the sandbox's
    // privileges.
    ASSERT_EQ(mount("tmpfs", f.destination.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
    // Written after the mount, so client-1 and the manifest live on the tmpfs and take some of its
    // room.
    f.installed({files[1]});
    std::string console;
    // The space check fails the run with 0 before any file is requested.
    EXPECT_EQ(f.run(console), 0);
    const std::string shortfall =
        "Not enough disk space for the update: 4 MB needed, 1 MB free in '" + f.destination + "'.";
    EXPECT_EQ(console, "..\nOne file to update.\n" + shortfall + "\n");
    EXPECT_NE(log.text().find("Error in run_executable_updater(), " + shortfall + "\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(fetched_files(server, 0), strings{});
    EXPECT_FALSE(file_exists(f.destination + "/client-2"));
    // MNT_DETACH so the unmount succeeds even if something still holds the mount.
    umount2(f.destination.c_str(), MNT_DETACH);
}

TEST(UpdateRun, WorkerReleasesItsOwnLockBeforeItFinishes) {
    REQUIRE_SANDBOX();
    log_capture log(3);
    worker_home home;
    ASSERT_TRUE(home.set_up());
    const std::string& destination = home.destination;
    const std::string& manifest = home.manifest;

    // The manifest answer is held, so the test can change the shared descriptor while the run goes on.
    std::string body = gzip_text(manifest_line("client", 3));
    // hold() keeps the manifest response back until server.release(), so the test can act while
    // the worker waits; the second connection serves the 3-byte file.
    scripted_server server(
        script()
            .accept()
            .read_request()
            .hold()
            .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
            .close()
            .accept()
            .read_request()
            .send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnnn")
            .close(),
        80);
    // The worker is expected to release the value it read at the start, 7, and to leave this
    // variable alone afterwards.
    std::atomic<int> lock_fd{7};
    std::atomic<int> verbose{1};
    progress_recorder window;
    released.calls = 0;
    // The job points at locals and globals that must outlive the thread; the loops below wait for
    // the finished flag before leaving.
    executable_updater_job job{&window,  "127.0.0.1", manifest.c_str(), destination.c_str(), beta_enabled,
                               &verbose, &lock_fd,    record_release,   &shared_finished, nullptr};
    shared_finished = 0;
    int started = 0;
    int finished_early = 0;
    std::string console;
    {
        console_capture capture;
        started = kest_thread_create("executable updater", executable_updater_thread, &job);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits until the manifest request has arrived, which means the worker has started; the
        // 30-second deadline keeps a failed start from hanging the test.
        while (started && server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Read while the response is held, so the worker cannot have finished yet; 0 is expected.
        finished_early = shared_finished.load();
        lock_fd = 12;  // a later run's descriptor: not the worker's to release
        server.release();
        // Polls for the finished flag; the console capture must outlive the thread's output, so
        // the text is read only after this wait.
        while (started && shared_finished.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        console = capture.text();
    }
    ASSERT_EQ(started, 1);
    EXPECT_EQ(finished_early, 0);
    ASSERT_EQ(shared_finished.load(), 1) << console;
    EXPECT_NE(console.find("\nOne file to update.\n"), std::string::npos) << console;
    EXPECT_EQ(released.calls.load(), 1);
    EXPECT_EQ(released.fd.load(), 7);
    // 0 here means the release came before the finished flag was set.
    EXPECT_EQ(released.finished_at_release.load(), 0);
    // Still 12: the worker did not overwrite a descriptor that now belongs to a later run.
    EXPECT_EQ(lock_fd.load(), 12);
    EXPECT_EQ(read_file(destination + "/client"), "nnn");
    // The worker's temporary file is destination + "/download.tmp"; the log's settings block shows
    // it.
    EXPECT_NE(log.text().find("Temporary file:    " + destination + "/download.tmp\n"), std::string::npos);
    EXPECT_EQ(read_file(manifest), manifest_header + manifest_line("client", 3));
    EXPECT_EQ(window.values, (std::vector<double>{0, 100}));
    // Both scripted connections must have completed before their recorded requests are read.
    ASSERT_TRUE(server.wait_finished());
    // 70 characters cover the request line through its trailing '\r'.
    EXPECT_EQ(server.requests().at(0).substr(0, 70),
              "GET /downloads/tessar_v3/manifest_linux32_executables.txt.gz HTTP/1.1\r");
    EXPECT_EQ(server.requests().at(1).substr(0, 40), "GET /downloads/tessar_v3/client HTTP/1.1");
}

TEST(UpdateRun, ProgressPostedToTheMainThreadWhileBothThreadsLog) {
    REQUIRE_SANDBOX();
    log_capture log(3);
    worker_home home;
    ASSERT_TRUE(home.set_up());
    const std::string& destination = home.destination;
    const std::string& manifest = home.manifest;
    // Two seconds of download, so that progress arrives while the main thread is at work too.
    const remote_file client{"client", 4 * 1024 * 1024};
    update_server server;
    server.put_file(client.name, client.content());
    server.put_manifest(gzip_text(client.line()));
    server.start("limit_rate 2m;");

    std::atomic<int> lock_fd{7};
    std::atomic<int> verbose{0};
    posted_progress window;
    released.calls = 0;
    shared_finished = 0;
    executable_updater_job job{&window,  "127.0.0.1", manifest.c_str(), destination.c_str(), beta_enabled,
                               &verbose, &lock_fd,    record_release,   &shared_finished, nullptr};
    std::vector<double> shown;
    {
        console_capture capture;
        ASSERT_EQ(kest_thread_create("executable updater", executable_updater_thread, &job), 1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (shared_finished.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            // Drains what the worker posted and logs a line from the main thread for each, so both
            // threads write to the log at the same time.
            for (double percent : window.take()) {
                shown.push_back(percent);
                debug_log_line(1, "Shown %.1f%%.", percent);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_EQ(shared_finished.load(), 1);
    // Picks up values posted between the last take and the finished flag.
    for (double percent : window.take()) {
        shown.push_back(percent);
    }
    // At least three values arrived over the download, and the last is 100.
    ASSERT_GE(shown.size(), 3u);
    // Sorted because take() hands out values in posting order and percentages only grow.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(shown.back(), 100);
    EXPECT_EQ(released.calls.load(), 1);
    EXPECT_TRUE(read_file(destination + "/client") == client.content());
    // Every line of the log whole: the worker's and the main thread's never interleave inside a line.
    std::string text = log.text();
    size_t shown_lines = 0;
    // A line written by the other thread in the middle of a "Shown" line would either leave "Shown
    // " inside another line or end that line on a character other than '.'.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line.rfind("Shown ", 0) == 0) {
            ++shown_lines;
            EXPECT_EQ(line.back(), '.') << line;
        } else {
            EXPECT_EQ(line.find("Shown "), std::string::npos) << line;
        }
    }
    EXPECT_GE(shown_lines, 2u);
}

TEST(UpdateRun, WorkerFinishesWhenTheServerIsUnreachable) {
    // Needs no sandbox: no server is started, and a name under .invalid never resolves.
    log_capture log;
    worker_home home;
    ASSERT_TRUE(home.set_up());
    const std::string& destination = home.destination;
    const std::string& manifest = home.manifest;
    std::atomic<int> lock_fd{5};
    released.calls = 0;
    shared_finished = 0;
    // No window, verbose flag or beta callback; the host cannot be reached, so the run ends at the
    // manifest fetch.
    executable_updater_job job{
        nullptr,  "no-such-host.invalid", manifest.c_str(), destination.c_str(), nullptr, nullptr,
        &lock_fd, record_release,         &shared_finished, nullptr};
    int result;
    std::string console;
    {
        console_capture capture;
        // Called directly on the test thread, so its return value can be checked too.
        result = executable_updater_thread(&job);
        console = capture.text();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console,
              "Error fetching update file 'manifest_linux32_executables.txt.gz' from remote server, aborting "
              "update.\n");
    // Even an aborted run sets the finished flag and releases its descriptor, 5, exactly once.
    EXPECT_EQ(shared_finished.load(), 1);
    EXPECT_EQ(released.calls.load(), 1);
    EXPECT_EQ(released.fd.load(), 5);
}
