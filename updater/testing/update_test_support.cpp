/*
 * Shared helpers for the updater tests. They compress text as gzip or zlib, build manifest lines,
 * serve files through nginx from a temporary document root, capture stdout into a file, and run a
 * body in a forked child, optionally under strace. Both child runners redirect or trace the child,
 * wait for it while retrying on EINTR, and report its exit status (-1 when it did not exit
 * normally) together with the captured text.
 */
#include "updater/testing/update_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testing/process.h"
#include "testing/temp_directory.h"

const char manifest_header[] =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

namespace {

// window_bits picks the wrapper: 15 gives a zlib header, and 15 + 16 gives gzip. The output is
// sized with deflateBound, so a single Z_FINISH call must end the stream; anything else throws.
std::string deflate_text(const std::string& text, int window_bits, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void make_parent_directories(const std::string& path) {
    // Starts at index 1 to skip a leading slash; "/a/b/c" makes "/a" and then "/a/b". mkdir
    // errors, such as an existing directory, are ignored.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

}  // namespace

std::string gzip_text(const std::string& text, int level) {
    return deflate_text(text, 15 + 16, level);
}

std::string zlib_text(const std::string& text, int level) {
    return deflate_text(text, 15, level);
}

std::string manifest_line(const std::string& name, int size, char seed) {
    char line[64];
    // "%10d" right-aligns the size in ten columns, so every name starts after a 32-byte prefix for
    // sizes of up to ten digits.
    snprintf(line, sizeof line, "%s %10d ", std::string(20, seed).c_str(), size);
    return line + name + "\n";
}

void update_server::put_manifest(const std::string& body) {
    put_file(list, body);
}

void update_server::put_file(const std::string& name, const std::string& content) {
    std::string path = docroot_.path() + root_path + "/" + name;
    make_parent_directories(path);
    write_file(path, content);
}

void update_server::start(const std::string& server_directives) {
    // server_directives go into nginx's configuration; one test uses them to make nginx send
    // chunked bodies.
    nginx_ = std::make_unique<nginx_server>(docroot_.path(), 80, server_directives);
}

std::string update_server::access_log(size_t lines) const {
    return nginx_->access_log(lines);
}

console_capture::console_capture() {
    // Flushes first, so output buffered earlier goes to the real stdout; the dup keeps that
    // descriptor for the destructor.
    fflush(nullptr);
    saved_fd_ = dup(1);
    int fd = open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
}

console_capture::~console_capture() {
    // Flushes before restoring, so everything written during the capture lands in the file.
    fflush(nullptr);
    dup2(saved_fd_, 1);
    close(saved_fd_);
}

std::string console_capture::text() {
    fflush(nullptr);
    return read_file(dir_.file("stdout"));
}

// The child sends fd 1 to a file, runs body and exits with _exit, which skips the exit handlers
// copied from the parent.
child_outcome run_in_child(const std::function<int()>& body) {
    temp_directory dir;
    const std::string out_path = dir.file("stdout");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        int status = body();
        fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path)};
}

traced_outcome run_traced_in_child(const std::string& syscalls, const std::function<int()>& body) {
    temp_directory dir;
    const std::string trace_path = dir.file("strace.txt");
    // The child blocks on this pipe until strace is attached. If the parent's write fails, the
    // child reads end of file and exits 1.
    int go[2];
    if (pipe(go) != 0) {
        throw std::runtime_error("pipe failed");
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 1) {
            _exit(1);
        }
        int status = body();
        fflush(nullptr);
        _exit(status);
    }
    close(go[0]);
    traced_outcome outcome;
    background_process strace({"/usr/bin/strace", "-f", "-qq", "-y", "-s", "256", "-o", trace_path, "-e",
                               "trace=" + syscalls, "-p", std::to_string(child)},
                              {});
    auto followed = [&] {
        std::string status = read_file("/proc/" + std::to_string(child) + "/status");
        size_t at = status.find("TracerPid:\t");
        // 11 is the length of "TracerPid:\t"; any value other than 0 means a tracer is attached.
        return at != std::string::npos && status.compare(at + 11, 2, "0\n") != 0;
    };
    // Polls for up to 3000 × 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !(outcome.traced = followed()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool started = write(go[1], "g", 1) == 1;
    close(go[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Waits for strace to exit so the trace file is complete before it is read.
    strace.wait();
    outcome.traced = outcome.traced && started;
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.text = read_file(trace_path);
    const std::string& trace = outcome.text;
    // Splits the trace into lines, keeping a last line that has no line feed; an empty trace gives
    // no lines.
    for (size_t from = 0, end; from < trace.size(); from = end + 1) {
        end = trace.find('\n', from);
        end = end == std::string::npos ? trace.size() : end;
        outcome.calls.push_back(trace.substr(from, end - from));
    }
    return outcome;
}
