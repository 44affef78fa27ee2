/*
 * Tests of kest_atomic_file, driven through temporary directories from the test helpers. Each test
 * checks what is on disk before and after a save. A save writes to its own
 * "<path>.<pid>-<serial>.new" beside the target and leaves the target untouched until commit
 * renames it over. An uncommitted or failed save leaves nothing behind. The next save sweeps
 * temporaries left by processes that have ended. Permissions carry over from the file being
 * replaced, and new files get 0666 less the umask. The helper processes exist only to supply pids
 * that are known to be ended or known to be running.
 */
#include "support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testing/temp_directory.h"

namespace {

// A process that has ended and been reaped: its pid names no running process.
pid_t ended_process() {
    // The child leaves at once through _exit, so it runs none of the parent's atexit handlers or
    // stdio flushes.
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    // Reaping removes even the zombie, so the returned pid names no process until the kernel hands
    // it out again.
    waitpid(pid, nullptr, 0);
    return pid;
}

// A child that runs until the object is destroyed.
class running_process {
  public:
    running_process() {
        // When pipe fails, no child is forked and pid_ stays -1, which the test's
        // ASSERT_GT(live.pid(), 0) reports.
        if (pipe(pipe_) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The child closes its copy of the write end; otherwise read would never see end of
            // file and the child would outlive the destructor.
            close(pipe_[1]);
            char byte;
            // The loop retries only reads interrupted by a signal; end of file (0) or any other
            // error ends the child.
            while (read(pipe_[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(pipe_[0]);
    }
    ~running_process() {
        close(pipe_[1]);  // the child reads the end of its pipe and ends
        // This waits only after the close above, because the child cannot end while the write end
        // is open and waiting first would block forever.
        waitpid(pid_, nullptr, 0);
    }
    // A copy would close the same descriptor and reap the same child a second time.
    running_process(const running_process&) = delete;
    running_process& operator=(const running_process&) = delete;
    pid_t pid() const { return pid_; }

  private:
    int pipe_[2] = {-1, -1};
    pid_t pid_ = -1;
};

mode_t mode_of(const std::string& path) {
    struct stat status;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits. lstat reports a
    // link's own mode. A missing path gives 0, which matches none of the modes tested.
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace

TEST(AtomicFile, OldContentStaysUntilCommit) {
    temp_directory dir;
    std::string path = dir.file("settings");
    write_file(path, "old\n");
    {
        kest_atomic_file file(path.c_str());
        ASSERT_NE(file.stream(), nullptr);
        std::string temporary = file.temporary_path();
        // rfind(x, 0) == 0 is a prefix test, as in ".../settings.1234-0.new" beginning with
        // ".../settings.".
        EXPECT_EQ(temporary.rfind(path + ".", 0), 0u);
        EXPECT_EQ(temporary.substr(temporary.size() - 4), ".new");
        fputs("new\n", file.stream());
        // After the flush the bytes are on disk in the temporary, so the unchanged target shows
        // that writes never reach it before commit.
        fflush(file.stream());
        EXPECT_EQ(read_file(path), "old\n");
        EXPECT_EQ(file.commit(), 1);
        EXPECT_FALSE(file_exists(temporary));
    }
    EXPECT_EQ(read_file(path), "new\n");
    // Only the target is left, with no temporary beside it.
    EXPECT_EQ(directory_entries(dir.path()).size(), 1u);
}

TEST(AtomicFile, UncommittedTemporaryRemovesItself) {
    temp_directory dir;
    std::string path = dir.file("settings");
    write_file(path, "old\n");
    {
        kest_atomic_file first(path.c_str());
        kest_atomic_file second(path.c_str());  // two savers never share a temporary
        ASSERT_NE(first.stream(), nullptr);
        ASSERT_NE(second.stream(), nullptr);
        EXPECT_STRNE(first.temporary_path(), second.temporary_path());
        fputs("half", first.stream());
        // The three entries are the target and both temporaries, which exist from construction
        // before anything is written to them.
        EXPECT_EQ(directory_entries(dir.path()).size(), 3u);
    }
    EXPECT_EQ(read_file(path), "old\n");
    // Both destructors removed their temporaries, and the partly written one never reached the
    // target.
    EXPECT_EQ(directory_entries(dir.path()).size(), 1u);
}

TEST(AtomicFile, FailuresReportZeroAndLeaveNothingBehind) {
    temp_directory dir;
    // The parent directory does not exist, so no temporary can be made; commit on such a file
    // reports 0 instead of acting.
    kest_atomic_file nowhere(dir.file("missing/settings").c_str());
    EXPECT_EQ(nowhere.stream(), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(nowhere.commit(), 0);

    // Written completely, then the rename over a non-empty directory fails.
    mkdir(dir.file("taken").c_str(), 0700);
    write_file(dir.file("taken/inside"), "");
    kest_atomic_file blocked(dir.file("taken").c_str());
    ASSERT_NE(blocked.stream(), nullptr);
    fputs("content", blocked.stream());
    EXPECT_EQ(blocked.commit(), 0);
    // Renaming a file over a non-empty directory fails with a different errno on different
    // systems, hence the three accepted values.
    EXPECT_TRUE(errno == ENOTEMPTY || errno == EISDIR || errno == EEXIST) << strerror(errno);
    // The one entry left is the "taken" directory: the failed commit removed its temporary.
    EXPECT_EQ(directory_entries(dir.path()).size(), 1u);

    // A write error on the stream fails the commit even when later flushes succeed.
    kest_atomic_file written(dir.file("flagged").c_str());
    ASSERT_NE(written.stream(), nullptr);
    fputs("content", written.stream());
    std::string temporary = written.temporary_path();
    EXPECT_EQ(fgetc(written.stream()), EOF);  // reading a write-only stream sets its error flag
    // The commit fails because the stream's error flag is set, even though the later flush and
    // rename could succeed.
    EXPECT_EQ(written.commit(), 0);
    EXPECT_FALSE(file_exists(dir.file("flagged")));
    EXPECT_FALSE(file_exists(temporary));
}

// What a save killed between writing and renaming leaves: "<name>.<pid>-<serial>.new". The next save
// removes those of processes that have ended, and nothing else.
TEST(AtomicFile, NextSaveRemovesTemporariesOfEndedProcessesOnly) {
    temp_directory dir;
    write_file(dir.file("settings"), "old\n");
    running_process live;
    ASSERT_GT(live.pid(), 0);
    const std::string ended = std::to_string(ended_process());
    const std::string running = std::to_string(live.pid());
    const std::string self = std::to_string(getpid());
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {"settings." + ended + "-0.new", true},      {"settings." + ended + "-17.new", true},
        {"settings." + running + "-0.new", false},    // still being written by a running process
        {"settings." + self + "-9999.new", false},    // this process's own
        {"settings." + ended + "-0.new.bak", false},  // other names, however close
        {"settings." + ended + ".new", false},       {"settings." + ended + "-.new", false},
        {"settings.-" + ended + "-0.new", false},    {"settings.0-0.new", false},
        {"settings.99999999999-0.new", false},       {"settingsx." + ended + "-0.new", false},
        {"other." + ended + "-0.new", false},        {"settings", false},
    };
    // These are the names expected to survive the sweep, sorted so that the vector comparison at
    // the end does not depend on creation order.
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        // The target itself was written above with "old\n" and is listed only as a survivor.
        if (c.name != "settings") {
            write_file(dir.file(c.name), "left behind");
        }
        if (!c.removed) {
            kept.push_back(c.name);
        }
    }
    std::sort(kept.begin(), kept.end());

    kest_atomic_file file(dir.file("settings").c_str());
    ASSERT_NE(file.stream(), nullptr);
    fputs("new\n", file.stream());
    ASSERT_EQ(file.commit(), 1);

    EXPECT_EQ(directory_entries(dir.path()), kept);
    EXPECT_EQ(read_file(dir.file("settings")), "new\n");
    // A further sweep reports 0 once only names it must keep remain.
    EXPECT_EQ(kest_remove_stale_temporaries(dir.file("settings").c_str()), 0);
}

TEST(AtomicFile, ReplacementKeepsThePermissionsOfTheFileItReplaces) {
    temp_directory dir;
    // The umask is fixed at 022 so the expected mode below follows: 0666 & ~022 = 0644.
    const mode_t saved_umask = umask(022);
    // 0444 checks that a read-only target is still replaced, since a rename needs write permission
    // on the directory, not on the file.
    for (mode_t mode : {0600, 0640, 0755, 0444}) {
        SCOPED_TRACE(mode);
        std::string path = dir.file("kept-" + std::to_string(mode));
        write_file(path, "old", static_cast<int>(mode));
        // chmod sets the exact mode whatever write_file and the umask left.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        kest_atomic_file file(path.c_str());
        ASSERT_NE(file.stream(), nullptr);
        // The temporary already carries the mode while it is written, so the replacement never
        // exists with wider permissions.
        EXPECT_EQ(mode_of(file.temporary_path()), mode) << "while it is written";
        fputs("new", file.stream());
        ASSERT_EQ(file.commit(), 1);
        EXPECT_EQ(mode_of(path), mode);
    }
    // A new file, and one in place of a link (replaced, not followed), get 0666 less the umask.
    write_file(dir.file("target"), "target", 0600);
    // The link points at "target", which the save must leave unchanged.
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    for (const char* name : {"new", "link"}) {
        SCOPED_TRACE(name);
        kest_atomic_file file(dir.file(name).c_str());
        ASSERT_NE(file.stream(), nullptr);
        ASSERT_EQ(file.commit(), 1);
        EXPECT_EQ(mode_of(dir.file(name)), 0644u);
    }
    // The link's target keeps its content, showing the save replaced the link instead of writing
    // through it.
    EXPECT_EQ(read_file(dir.file("target")), "target");
    // The umask is process-wide, so it is restored for later tests.
    umask(saved_umask);
}
