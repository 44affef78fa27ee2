/*
 * Tests an HTTP downloader end to end against two kinds of local server. A real nginx serves files
 * from a temporary directory for well-formed answers, and a scripted server plays a fixed sequence
 * of accepts, reads, sends, sleeps, stalls, closes and resets for broken or hostile ones. Each
 * test builds a downloader, usually through downloader_for, which routes progress and, in callback
 * mode, body bytes to a sink. It then runs download in file mode or data-callback mode and checks
 * the return value, counters, failure fields, the destination file and the exact text captured by
 * log_capture. The line a socket destructor logs is part of that text, so many tests end the
 * downloader's life before reading the log.
 */
#include "http/http_downloader.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/testing/send_faults.h"
#include "testing/digest.h"
#include "testing/log_capture.h"
#include "testing/nginx_server.h"
#include "testing/sandbox.h"
#include "testing/scripted_server.h"
#include "testing/temp_directory.h"

namespace {

using script = scripted_server::script;

// Every failure message from download starts with this prefix. fetch_failed follows a failed data
// fetch, and socket_left_open is what the socket's destructor logs when the socket was still open
// at destruction.
const std::string error = "Error in kest_http_downloader::download(), ";
const std::string fetch_failed = error + "http data fetch failed.\n";
const std::string socket_left_open = "Error in ~kest_tcp_socket(), socket not closed.\n";

// What the callbacks saw.
struct sink {
    // Body bytes handed to on_data, appended in arrival order.
    std::string data;
    // One (received, total) pair per progress report. total is -1 while the length is unknown, as
    // the chunked test expects from first report to last.
    std::vector<std::pair<int, int>> progress;
    // Returned to the downloader from each on_data call. A test sets it to 0 to refuse data, and
    // download then returns 0.
    int accept = 1;

    // user is the sink set as user_data. The bytes are appended before accept is returned, so a
    // refused piece still lands in data, which DataCallbackRefusingTheFirstPieceAbandons relies on
    // when it compares received with data.size().
    static int on_data(void* user, const char* bytes, int length) {
        auto* s = static_cast<sink*>(user);
        s->data.append(bytes, static_cast<size_t>(length));
        return s->accept;
    }
    static void on_progress(void* user, int received, int total) {
        static_cast<sink*>(user)->progress.emplace_back(received, total);
    }
};

// In file mode download writes to a named destination. In data_callback mode the body goes to
// sink::on_data and download is called without a destination.
enum class mode { file, data_callback };

// Progress always goes to s, and the body goes to s only in data_callback mode. data_callback
// stays null in file mode because a file download with a data callback set is rejected, as
// ArgumentErrorsNeverConnect shows. The downloader keeps a raw pointer to s, so s must outlive it.
std::unique_ptr<kest_http_downloader> downloader_for(int port, sink& s, mode m) {
    auto d = std::make_unique<kest_http_downloader>();
    d->user_data = &s;
    d->progress_callback = sink::on_progress;
    if (m == mode::data_callback) {
        d->data_callback = sink::on_data;
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed set_connection is recorded and the test goes on.
    EXPECT_EQ(d->set_connection("127.0.0.1", port, 0), 1);
    return d;
}

// Deterministic body: byte i is (i*7 + i/251) & 0xff, so byte 1 is 7 and byte 251 is (1757 + 1) &
// 0xff = 222. Since 256*7 is a multiple of 256, bytes 256 apart differ only by the i/251 term,
// which grows by 1 or 2 over 256 bytes. So they always differ, and a stretch taken from a wrong
// offset shows up.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return bytes;
}

// Smallest well-formed 200 answer with an exact Content-Length. For "hello world" it is 39 bytes
// of status line, header and blank line plus the 11-byte body, 50 in all.
std::string with_length(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Elapsed seconds as a double, measured on the monotonic clock so that wall-clock changes cannot
// skew the timing bounds.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// --- Normal answers, from nginx ---

TEST(HttpDownloader, FileModeWritesTheBodyAndReportsProgress) {
    log_capture log;
    temp_directory root, out;
    const std::string body = pattern(100000);
    write_file(root.file("client.bin"), body);
    nginx_server server(root.path());
    sink s;
    {
        // The inner scope destroys the downloader before the progress and log checks, so anything
        // its destructor logs is already in the captured text.
        auto d = downloader_for(server.port(), s, mode::file);
        ASSERT_EQ(d->download("127.0.0.1", "/client.bin", out.file("download.tmp").c_str()), 1);
        EXPECT_EQ(read_file(out.file("download.tmp")), body);
        EXPECT_EQ(d->received, 100000);
        EXPECT_EQ(d->total, 100000);
        // After a successful download the output file has been closed and the handle cleared.
        EXPECT_EQ(d->output_file, nullptr);
    }
    // At least two reports. The first comes before any body byte, already carrying the total from
    // Content-Length, and the last comes when all 100000 bytes are in.
    ASSERT_GE(s.progress.size(), 2u);
    EXPECT_EQ(s.progress.front(), std::make_pair(0, 100000));
    EXPECT_EQ(s.progress.back(), std::make_pair(100000, 100000));
    EXPECT_EQ(log.text(), "");  // the exchange closed the connection itself
    // nginx saw a plain GET, without a range, and answered it with 200 and all 100000 bytes.
    EXPECT_EQ(server.access_log(1), "\"GET /client.bin HTTP/1.1\" 200 100000\n");
}

TEST(HttpDownloader, LargeFileStreamsToDisk) {
    temp_directory root, out;
    // 50 * 1024 * 1024 = 52428800 bytes, still well inside the int used by the progress pairs,
    // which the final check casts to.
    const std::string body = pattern(50 * 1024 * 1024);
    write_file(root.file("big.bin"), body);
    nginx_server server(root.path());
    sink s;
    auto d = downloader_for(server.port(), s, mode::file);
    ASSERT_EQ(d->download("127.0.0.1", "/big.bin", out.file("big.bin").c_str()), 1);
    // Compared with == inside EXPECT_TRUE, a mismatch reports only false instead of printing two
    // 50 MiB strings.
    EXPECT_TRUE(read_file(out.file("big.bin")) == body);
    EXPECT_EQ(s.progress.back(),
              std::make_pair(static_cast<int>(body.size()), static_cast<int>(body.size())));
}

// The hasher sees the body as it arrives and nothing else: no header, no chunk framing, in either mode.
TEST(HttpDownloader, BodyHasherSeesExactlyTheBody) {
    temp_directory root, out;
    const std::string body = pattern(300000);
    write_file(root.file("client.bin"), body);
    // The reference digest is computed once from the source body. finish_hex writes
    // sha256_hex_length characters plus a terminator, hence the extra byte.
    sha256_hasher expected;
    expected.update(body.data(), body.size());
    char expected_hex[sha256_hex_length + 1];
    ASSERT_EQ(expected.finish_hex(expected_hex), 1);
    for (bool chunked : {false, true}) {
        // The ssi directives make nginx send the same file chunked, so the loops cover four runs:
        // with length or chunked, each in file and callback mode.
        nginx_server server(root.path(), 0, chunked ? "ssi on; ssi_types *;" : "");
        for (mode m : {mode::file, mode::data_callback}) {
            sink s;
            // A fresh hasher for each run, handed to the downloader through body_hasher before
            // download starts.
            sha256_hasher hasher;
            auto d = downloader_for(server.port(), s, m);
            d->body_hasher = &hasher;
            int ok = m == mode::file
                         ? d->download("127.0.0.1", "/client.bin", out.file("download.tmp").c_str())
                         : d->download("127.0.0.1", "/client.bin");
            ASSERT_EQ(ok, 1);
            char hex[sha256_hex_length + 1];
            ASSERT_EQ(hasher.finish_hex(hex), 1);
            EXPECT_STREQ(hex, expected_hex) << (chunked ? "chunked, " : "with length, ")
                                            << (m == mode::file ? "file mode" : "data callback");
        }
    }
}

TEST(HttpDownloader, ChunkedBodyThroughDataCallback) {
    log_capture log;
    temp_directory root;
    const std::string body = pattern(30000);
    write_file(root.file("page.txt"), body);
    // With server-side includes on, nginx does not know the length and sends the body chunked.
    nginx_server server(root.path(), 0, "ssi on; ssi_types *;");
    sink s;
    auto d = downloader_for(server.port(), s, mode::data_callback);
    ASSERT_EQ(d->download("127.0.0.1", "/page.txt"), 1);
    EXPECT_TRUE(s.data == body);
    // With no Content-Length the total stays at its default of -1, and the first and last progress
    // pairs carry it.
    EXPECT_EQ(d->total, -1);
    EXPECT_EQ(s.progress.front(), std::make_pair(0, -1));
    EXPECT_EQ(s.progress.back(), std::make_pair(30000, -1));
    EXPECT_EQ(log.text(), "");
}

TEST(HttpDownloader, NotFoundNeverTouchesTheFile) {
    temp_directory root, out;
    nginx_server server(root.path());
    // fresh does not exist yet, and existing already holds content. A 404 must leave the first
    // absent and the second unchanged.
    const std::string fresh = out.file("fresh.bin");
    const std::string existing = out.file("existing.bin");
    write_file(existing, "keep me");
    for (const std::string& destination : {fresh, existing}) {
        // A fresh capture per destination, so each expected message is compared on its own.
        log_capture log;
        sink s;
        {
            // Scoped so the downloader is destroyed before the log check, because the expected
            // text ends with the socket destructor's line.
            auto d = downloader_for(server.port(), s, mode::file);
            EXPECT_EQ(d->download("127.0.0.1", "/missing.bin", destination.c_str()), 0);
        }
        // On this path the warning names the destination, the fetch failure follows, and the
        // socket is still open when the downloader is destroyed.
        EXPECT_EQ(log.text(),
                  "Warning in kest_http_downloader::callback_message_received(), download failed for file '" +
                      destination + "'.  Aborting download.\n" + fetch_failed + socket_left_open);
        // No progress report at all: the error status ends the download before the first report.
        EXPECT_TRUE(s.progress.empty());
    }
    EXPECT_FALSE(file_exists(fresh));
    EXPECT_EQ(read_file(existing), "keep me");
}

TEST(HttpDownloader, NotFoundInDataCallbackMode) {
    log_capture log;
    temp_directory root;
    nginx_server server(root.path());
    sink s;
    {
        // Scoped for the same reason as in file mode. No body byte of the 404 reaches on_data.
        auto d = downloader_for(server.port(), s, mode::data_callback);
        EXPECT_EQ(d->download("127.0.0.1", "/missing.bin"), 0);
    }
    EXPECT_EQ(s.data, "");
    EXPECT_EQ(
        log.text(),
        "Warning in kest_http_downloader::callback_message_received(), download failed in callback mode.\n" +
            fetch_failed + socket_left_open);
}

TEST(HttpDownloader, DataCallbackRefusingTheFirstPieceAbandons) {
    log_capture log;
    temp_directory root;
    write_file(root.file("m.gz"), pattern(20000));
    nginx_server server(root.path());
    sink s;
    // Refuse every piece, so the very first one ends the download.
    s.accept = 0;
    auto d = downloader_for(server.port(), s, mode::data_callback);
    EXPECT_EQ(d->download("127.0.0.1", "/m.gz"), 0);
    // received counts every byte handed to on_data, including the refused piece, so it is positive
    // and equals what the sink stored.
    EXPECT_GT(d->received, 0);
    EXPECT_EQ(d->received, static_cast<int>(s.data.size()));  // the refused piece is counted
    // The downloader is still alive when the log is read, so no socket destructor line has been
    // logged yet.
    EXPECT_EQ(log.text(), fetch_failed);
}

// A limit equal to the 20000-byte body passes. One byte less fails, and 0 fails on the first byte.
TEST(HttpDownloader, BodyByteLimit) {
    const std::string body = pattern(20000);
    struct {
        int64_t limit;
        int result;
        std::string logged;
    } cases[] = {
        {20000, 1, ""},
        {19999, 0,
         "Warning in kest_http_downloader::callback_content_data_received(), body longer than 19999 bytes.  "
         "Bailing.\n" +
             fetch_failed + socket_left_open},
        {0, 0,
         "Warning in kest_http_downloader::callback_content_data_received(), body longer than 0 bytes.  "
         "Bailing.\n" +
             fetch_failed + socket_left_open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        temp_directory root, out;
        write_file(root.file("client.bin"), body);
        nginx_server server(root.path());
        log_capture log;
        sink s;
        {
            auto d = downloader_for(server.port(), s, mode::file);
            // Limits are read by the download, so they are set before it starts.
            d->limits.max_body_bytes = c.limit;
            EXPECT_EQ(d->download("127.0.0.1", "/client.bin", out.file("download.tmp").c_str()), c.result);
            // received stays at or below the limit even in the failing cases. With a limit of 0,
            // no byte is counted.
            EXPECT_LE(d->received, c.limit);
        }
        EXPECT_EQ(log.text(), c.logged);
    }
}

// --- Misuse and connection failures ---

TEST(HttpDownloader, ArgumentErrorsNeverConnect) {
    // The server accepts and reads one request, so any connection made would show in
    // connections_accepted at the end.
    scripted_server server(script().accept().read_request());
    // One sink shared by all cases, since none of them gets as far as a callback.
    sink s;
    struct {
        const char* host;
        const char* path;
        const char* destination;
        mode m;
        std::string logged;
    } cases[] = {
        {nullptr, "/", "/tmp/x", mode::file, error + "NULL host.\n"},
        {"h", nullptr, "/tmp/x", mode::file, error + "NULL path.\n"},
        {"h", "/", nullptr, mode::file, error + "NULL destination file name.\n"},
        {"h", "/", "/tmp/x", mode::data_callback,
         error + "attempt to do file based download after setting data callback.\n"},
        {"h", "/", nullptr, mode::file,
         error + "NULL destination file name and NULL download data callback.\n"},
    };
    // Indexed rather than range-based because case 4 needs the two-argument call form.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto& c = cases[i];
        log_capture log;
        // In case 3 the data_callback mode installs a data callback, which makes the file-form
        // call invalid. The other cases use file mode.
        auto d = downloader_for(server.port(), s, c.m);
        // The last case uses the data-callback form without a callback or destination.
        int result = i == 4 ? d->download(c.host, c.path) : d->download(c.host, c.path, c.destination);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(log.text(), c.logged);
    }
    // No case created the destination, and no case connected.
    EXPECT_FALSE(file_exists("/tmp/x"));
    EXPECT_EQ(server.connections_accepted(), 0);
}

TEST(HttpDownloader, SetConnectionWithoutHost) {
    log_capture log;
    kest_http_downloader d;
    // A null host is rejected by set_connection itself, with 0 and a logged error.
    EXPECT_EQ(d.set_connection(nullptr, 80, 0), 0);
    EXPECT_EQ(log.text(), "Error in kest_http_downloader::set_connection(), NULL host name.\n");
}

TEST(HttpDownloader, RefusedPortIsConnectFailed) {
    int port;
    {
        scripted_server closed_again{script()};
        port = closed_again.port();
    }
    log_capture log;
    sink s;
    auto d = downloader_for(port, s, mode::data_callback);
    EXPECT_EQ(d->download("127.0.0.1", "/"), 0);
    // The connect warning names the host, then the address and port tried, then the reason, before
    // download's own error.
    EXPECT_EQ(log.text(),
              "Warning in race_connect(), connecting to '127.0.0.1' at 127.0.0.1:" + std::to_string(port) +
                  " failed: connection refused.\n" + error + "connect failed.\n");
}

TEST(HttpDownloader, UnresolvedHostIsNeverConnected) {
    // A connect to the all-zero address would reach this listener on the same machine.
    scripted_server server(script().accept().read_request().send(with_length("bad")).close());
    log_capture log;
    // Built by hand, without downloader_for, so no progress callback is set and none can fire.
    kest_http_downloader d;
    sink s;
    d.data_callback = sink::on_data;
    d.user_data = &s;
    EXPECT_EQ(d.set_connection("no-such-host.invalid", server.port(), 0), 1);
    EXPECT_EQ(d.download("no-such-host.invalid", "/"), 0);
    // failure records the unresolved host as its own kind, distinct from a refused connect.
    EXPECT_EQ(d.failure, kest_http_downloader::failure_unresolved);
    EXPECT_EQ(log.text(), "Error in download_connection::open(), 'no-such-host.invalid' has no address.\n" +
                              error + "connect failed.\n");
    // The plan starts with an accept, and the server never reaches its end within this wait
    // because nothing connected.
    EXPECT_FALSE(server.wait_finished(300));
    EXPECT_EQ(server.connections_accepted(), 0);
}

TEST(HttpDownloader, TxCallbackIsNeverUsed) {
    log_capture log;
    kest_http_downloader d;
    char buffer[4];
    // Called directly as a static member with a null first argument. It returns -1 and logs.
    EXPECT_EQ(kest_http_downloader::callback_content_body_get_tx_data(nullptr, &d, buffer, 4), -1);
    EXPECT_EQ(
        log.text(),
        "Error in kest_http_downloader::callback_content_body_get_tx_data(), this callback should never be "
        "invoked.\n");
}

TEST(HttpDownloader, DefaultLimits) {
    kest_http_downloader d;
    // These are the values later tests shrink to keep stalls and waits short. total starts at -1
    // until a length is known, and no addresses are held before a download.
    EXPECT_EQ(d.limits.wait_ms, 5000);
    EXPECT_EQ(d.limits.stall_window_ms, 60000);
    EXPECT_EQ(d.limits.stall_min_bytes, 1024);
    EXPECT_EQ(d.total, -1);
    EXPECT_EQ(d.addresses.count, 0);
}

// --- Hostile and broken answers, from the scripted server ---

TEST(HttpDownloader, SendsExactlyTheRequest) {
    // Accept, read one request, answer with a two-byte body and its length, close.
    scripted_server server(script().accept().read_request().send(with_length("ok")).close());
    sink s;
    auto d = downloader_for(server.port(), s, mode::data_callback);
    // The path contains a space and the raw byte 0xe9. The request line must show them as %20 and
    // %e9, with slashes left as they are, and the Host header carries the host given to download
    // rather than the address from set_connection.
    ASSERT_EQ(d->download("updates.example", "/downloads/a b\xe9.txt"), 1);
    EXPECT_EQ(s.data, "ok");
    // Waited for first so the server has recorded the whole request before it is read back.
    ASSERT_TRUE(server.wait_finished());
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /downloads/a%20b%e9.txt HTTP/1.1\r\n"
                                                          "Host: updates.example\r\n"
                                                          "Content-Length: 0\r\n"
                                                          "Accept-Encoding: identity\r\n"
                                                          "Connection: close\r\n"
                                                          "\r\n"});
}

// The request goes out whole however few bytes each write takes, and a write that fails fails the
// download (the socket is closed by then, which must not pass for a finished exchange).
TEST(HttpDownloader, ShortAndFailedRequestWrites) {
    // 93 bytes: 17 for the request line, 9 for Host, 19 for Content-Length, 27 for
    // Accept-Encoding, 19 for Connection and 2 for the blank line.
    const std::string request =
        "GET /f HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\nConnection: "
        "close\r\n\r\n";
    struct {
        const char* name;
        size_t max_bytes;
        int error;
        int writes;
        int result;
        std::string logged;
    } cases[] = {
        {"seven bytes a write", 7, 0, static_cast<int>((request.size() + 6) / 7), 1, ""},
        {"broken pipe", 0, EPIPE, 1, 0, error + "blocking write failed.\n"},
        {"reset", 0, ECONNRESET, 1, 0, error + "blocking write failed.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server(script().accept().read_request().send(with_length("ok")).close());
        log_capture log;
        sink s;
        auto d = downloader_for(server.port(), s, mode::data_callback);
        // Short limits, so a failing case does not sit out the default waits.
        d->limits.wait_ms = 100;
        d->limits.stall_window_ms = 1000;
        // Limits each send to this port to c.max_bytes bytes, or fails it with c.error, and counts
        // the calls. It covers only the download below.
        send_faults faults(server.port(), c.max_bytes, c.error);
        EXPECT_EQ(d->download("h", "/f"), c.result);
        EXPECT_EQ(faults.calls(), c.writes);
        // Destroyed before the log is read, so any destructor line would show. The expected texts
        // hold none.
        d.reset();
        EXPECT_EQ(log.text(), c.logged);
        if (c.result == 1) {
            EXPECT_EQ(s.data, "ok");
            ASSERT_TRUE(server.wait_finished());
            // The server received the request exactly once, byte for byte, despite the fourteen
            // partial writes.
            EXPECT_EQ(server.requests(), std::vector<std::string>{request});
        }
    }
}

TEST(HttpDownloader, EndOfStreamOutcomes) {
    const std::string headers = "HTTP/1.1 200 OK\r\n";
    // Logged in file mode whenever the connection ends before the response is complete. The
    // partial destination is deleted.
    const std::string cut_short =
        error + "connection closed before the response was complete.  Deleting file.\n";
    // Null on_disk means the destination must not exist. Named gone for the cases that expect
    // that.
    const char* gone = nullptr;
    // Worked cases: with_length("hello world") is 50 bytes, so keeping 45 leaves 6 of the 11 body
    // bytes. The chunk size "ffffffff0" has nine hex digits. The 21-digit size becomes zero only
    // if the reading stops at 20 digits.
    struct {
        const char* name;
        std::string response;
        int result;
        const char* on_disk;  // null: the destination must not exist
        std::string logged;
    } cases[] = {
        {"body without length ends with the connection", headers + "\r\n" + pattern(20000), 1, nullptr, ""},
        {"identity coding ends with the connection", headers + "Transfer-Encoding: identity\r\n\r\nall", 1,
         "all", ""},
        {"bare LF header lines, a body that begins with CR", "HTTP/1.1 200 OK\n\n\rall", 1, "\rall", ""},
        {"nothing at all", "", 0, gone, cut_short},
        {"half a status line", "HTTP/1.1 20", 0, gone, cut_short},
        {"headers without their end", headers + "Content-Length: 5\r\n", 0, gone, cut_short},
        {"short of the announced length", with_length("hello world").substr(0, 45), 0, gone, cut_short},
        {"inside a chunked body", headers + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, gone,
         cut_short},
        {"chunked, without a blank after the colon, with trailers",
         headers + "Transfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n", 1, "hello", ""},
        {"a second response in the same read is dropped",
         with_length("hello") + with_length("world") + with_length("again"), 1, "hello", ""},
        {"a redirection fails", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", 0, gone,
         "Warning in kest_http_downloader::callback_message_received(), download failed for file '%s'.  "
         "Aborting "
         "download.\n" +
             fetch_failed + socket_left_open},
        // A malformed body leaves the file as far as it was written.
        {"chunk size beyond a signed 32-bit count",
         headers + "Transfer-Encoding: chunked\r\n\r\nffffffff0\r\nab", 0, "",
         fetch_failed + socket_left_open},
        {"a transfer coding that cannot be decoded",
         headers + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 0, gone,
         "Warning in kest_http_data_processor_oline::process_data(), unsupported transfer coding 'gzip', "
         "failing message.\n" +
             fetch_failed + socket_left_open},
        {"chunk size that reads as 0 only when cut at 20 digits",
         headers + "Transfer-Encoding: chunked\r\n\r\n000000000000000000005\r\nhello\r\n0\r\n\r\n", 0, "",
         fetch_failed + socket_left_open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_directory out;
        const std::string destination = out.file("download.tmp");
        std::string logged = c.logged;
        // The redirection message names the destination, which is known only per run, so the %s
        // placeholder is filled in here.
        if (logged.find("%s") != std::string::npos) {
            logged.replace(logged.find("%s"), 2, destination);
        }
        // The server closes only after the client has read everything, so the client sees a clean end.
        scripted_server server(script().accept().read_request().send(c.response).close());
        log_capture log;
        sink s;
        auto d = downloader_for(server.port(), s, mode::file);
        EXPECT_EQ(d->download("127.0.0.1", "/f", destination.c_str()), c.result);
        // Closed before download returned, so everything is on disk already.
        EXPECT_EQ(d->output_file, nullptr);
        // A success with null on_disk is the body-without-length case, whose file must be the
        // whole 20000-byte pattern. Otherwise a null on_disk means the file must not exist.
        if (c.result == 1 && c.on_disk == nullptr) {
            EXPECT_TRUE(read_file(destination) == pattern(20000));
        } else if (c.on_disk != nullptr) {
            EXPECT_EQ(read_file(destination), c.on_disk);
        } else {
            EXPECT_FALSE(file_exists(destination));
        }
        // Destroyed before the log check, so destructor lines are part of what is compared.
        d.reset();
        EXPECT_EQ(log.text(), logged);
    }
}

TEST(HttpDownloader, CutShortInDataCallbackMode) {
    scripted_server server(
        script().accept().read_request().send(with_length("hello world").substr(0, 45)).close());
    log_capture log;
    sink s;
    auto d = downloader_for(server.port(), s, mode::data_callback);
    EXPECT_EQ(d->download("127.0.0.1", "/"), 0);
    // The same message as in file mode, without the part about deleting a file.
    EXPECT_EQ(log.text(), error + "connection closed before the response was complete.\n");
}

TEST(HttpDownloader, ResetDuringTheBodyDeletesThePartialFile) {
    // Announces 100000 bytes but sends only 5000, then resets the connection after a pause.
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(5000);
    for (mode m : {mode::file, mode::data_callback}) {
        scripted_server server(script().accept().read_request().send(start).sleep(200).reset());
        temp_directory out;
        log_capture log;
        sink s;
        auto d = downloader_for(server.port(), s, m);
        int result = m == mode::file ? d->download("127.0.0.1", "/f", out.file("partial.bin").c_str())
                                     : d->download("127.0.0.1", "/f");
        EXPECT_EQ(result, 0);
        // received counts the 5000 bytes that arrived before the reset, in both modes.
        EXPECT_EQ(d->received, 5000);
        // In callback mode no file is ever named, so this check holds trivially there.
        EXPECT_FALSE(file_exists(out.file("partial.bin")));
        EXPECT_EQ(log.text(), m == mode::file
                                  ? error + "blocking read failed, unknown file state.  Deleting file.\n"
                                  : error + "blocking read failed, not all bytes read.\n");
    }
}

TEST(HttpDownloader, OversizedHeaderBlockFails) {
    std::string response = "HTTP/1.1 200 OK\r\n";
    // 200 cookie lines, 3109 bytes of head in all with the status line and the blank line.
    for (int i = 0; i < 200; ++i) {
        response += "Cookie: c" + std::to_string(i) + "=1\r\n";
    }
    scripted_server server(script().accept().read_request().send(response + "\r\n").close());
    log_capture log;
    sink s;
    auto d = downloader_for(server.port(), s, mode::data_callback);
    EXPECT_EQ(d->download("127.0.0.1", "/"), 0);
    // Only checks that the fetch failure is logged somewhere, not the full text.
    EXPECT_NE(log.text().find(fetch_failed), std::string::npos);
}

TEST(HttpDownloader, OutputFileThatCannotBeOpened) {
    scripted_server server(script().accept().read_request().send(with_length("hello")).close());
    log_capture log;
    sink s;
    {
        auto d = downloader_for(server.port(), s, mode::file);
        // The directory does not exist, so the open fails. As the logged function shows, the open
        // is tried when the answer arrives, after connecting.
        EXPECT_EQ(d->download("127.0.0.1", "/", "/tmp/no-such-directory/f.bin"), 0);
    }
    EXPECT_EQ(log.text(),
              "Warning in kest_http_downloader::callback_message_received(), unable to open output file "
              "'/tmp/no-such-directory/f.bin'.  Aborting download.\n" +
                  fetch_failed + socket_left_open);
}

namespace {

// Writes until the file system is full.
void fill_disk(const std::string& path) {
    // ASSERT is allowed here because the function returns void, and it ends the function on
    // failure.
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'f');
    // Stops at the first short write, when the file system is full. Whatever is still buffered is
    // left for fclose.
    while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    fclose(f);
}

}  // namespace

TEST(HttpDownloader, FullDiskFailsTheDownload) {
    // mount needs the test sandbox's own mount namespace. Outside it the test is skipped rather
    // than failed.
    if (!in_test_sandbox()) {
        GTEST_SKIP() << "needs the private mount namespace";
    }
    struct {
        const char* name;
        bool full_before;
        std::string body;
        std::string logged;
    } cases[] = {
        // A write that does not fit fails at once.
        {"write", false, pattern(200000),
         "Warning in kest_http_downloader::callback_content_data_received(), unable to write all data to "
         "disk.  "
         "Bailing.\n"},
        // A small body fits the stdio buffer; only the flush when the body is complete fails.
        {"flush", true, "tiny",
         "Warning in kest_http_downloader::callback_message_complete(), unable to write all data to disk.  "
         "Bailing.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_directory disk;
        // A 64 KiB tmpfs over the temporary directory, so a 200000-byte body cannot fit.
        ASSERT_EQ(mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=64k"), 0);
        if (c.full_before) {
            fill_disk(disk.path() + "/filler");
        }
        scripted_server server(script().accept().read_request().send(with_length(c.body)).close());
        log_capture log;
        sink s;
        {
            auto d = downloader_for(server.port(), s, mode::file);
            // The destination lies on the small tmpfs. The call returns 0, and the file handle has
            // been cleared before download returns.
            EXPECT_EQ(d->download("127.0.0.1", "/", (disk.path() + "/f.bin").c_str()), 0);
            EXPECT_EQ(d->output_file, nullptr);
        }
        // The case's own warning, then the fetch failure, then the socket destructor's line.
        EXPECT_EQ(log.text(), c.logged + fetch_failed + socket_left_open);
        // MNT_DETACH unmounts even if something still holds the mount busy.
        umount2(disk.path().c_str(), MNT_DETACH);
    }
}

// --- Stalled servers ---

struct stall_case {
    const char* name;
    // Copied into the scripted server built for each case.
    script plan;
    mode m;
};

// A chunked body of one-byte chunks, each size line carrying 200 bytes of extension, 33 chunks a second.
script extension_drip() {
    // Each send is 207 bytes: "1;", 200 extension bytes, CRLF, one data byte, CRLF. 400 sends with
    // 30 ms pauses take about 12 s, yet carry one data byte per 207 sent.
    script plan;
    plan.accept().read_request().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 400; ++i) {
        plan.send("1;" + std::string(200, 'e') + "\r\nx\r\n").sleep(30);
    }
    return plan;
}

TEST(HttpDownloader, StalledTransfersGiveUp) {
    const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    stall_case cases[] = {
        {"silent after the request", script().accept().read_request().stall(), mode::data_callback},
        {"never reads the request", script().accept().stall(), mode::data_callback},
        {"silent inside the body", script().accept().read_request().send(headers + "some").stall(),
         mode::file},
        {"dripping", script().accept().read_request().drip(headers + std::string(1000, 'x'), 20), mode::file},
        // Chunk framing is no progress: many bytes a second, almost none of them data.
        {"one-byte chunks with long extensions", extension_drip(), mode::file},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server(c.plan);
        temp_directory out;
        log_capture log;
        sink s;
        auto d = downloader_for(server.port(), s, c.m);
        // A 100 ms wait and a 600 ms window, so every case ends in well under a second if the
        // stall check works.
        d->limits.wait_ms = 100;
        d->limits.stall_window_ms = 600;
        auto start = std::chrono::steady_clock::now();
        // File mode names a destination, and the file must be gone afterwards.
        int result = c.m == mode::file ? d->download("127.0.0.1", "/", out.file("f.bin").c_str())
                                       : d->download("127.0.0.1", "/");
        double elapsed = seconds_since(start);
        EXPECT_EQ(result, 0);
        // The downloader counts whole milliseconds, so it may give up up to one early by this clock.
        EXPECT_GE(elapsed, 0.599);
        // A transfer the window missed would go on until the server ends it: never, or after 20 s of drip.
        EXPECT_LT(elapsed, 10.0);
        EXPECT_FALSE(file_exists(out.file("f.bin")));
        EXPECT_EQ(log.text(), c.m == mode::file ? error + "transfer stalled, giving up.  Deleting file.\n"
                                                : error + "transfer stalled, giving up.\n");
    }
}

TEST(HttpDownloader, StallAfterABurstIsGivenUpOneWindowLater) {
    // 50 KB at once, then nothing: the window slides from the burst, it does not start again after it.
    scripted_server server(script()
                               .accept()
                               .read_request()
                               .send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(50000))
                               .stall());
    log_capture log;
    sink s;
    // Callback mode, so there is no file to delete and the message has no file part.
    auto d = downloader_for(server.port(), s, mode::data_callback);
    d->limits.wait_ms = 100;
    d->limits.stall_window_ms = 2000;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d->download("127.0.0.1", "/"), 0);
    double elapsed = seconds_since(start);
    // A 2000 ms window measured from the burst ends the download about 2 s in. Restarting the
    // window after the burst would push it toward 4 s.
    EXPECT_GE(elapsed, 1.999);  // whole milliseconds, as above
    EXPECT_LT(elapsed, 3.5);
    EXPECT_EQ(log.text(), error + "transfer stalled, giving up.\n");
}

TEST(HttpDownloader, SlowButSteadyTransferCompletes) {
    const std::string body = pattern(8000);
    const std::string response = with_length(body);
    // The response is 41 bytes of head plus 8000 of body, 8041 in all, sent as 17 pieces of at
    // most 500 bytes with 150 ms pauses: about 2.55 s.
    script plan;
    plan.accept().read_request();
    // About 3 KiB in each window, taking about six windows in all: a pause of the server as long as a
    // whole window, on a busy machine, is still far off.
    for (size_t at = 0; at < response.size(); at += 500) {
        plan.send(response.substr(at, 500)).sleep(150);
    }
    plan.close();
    scripted_server server(plan);
    sink s;
    auto d = downloader_for(server.port(), s, mode::data_callback);
    d->limits.wait_ms = 100;
    // A 1000 ms window sees about six or seven pieces, some 3.3 KB, well above the default
    // stall_min_bytes of 1024.
    d->limits.stall_window_ms = 1000;
    EXPECT_EQ(d->download("127.0.0.1", "/"), 1);
    EXPECT_TRUE(s.data == body);
}

// --- The time limit of a whole download ---

TEST(HttpDownloader, TimeLimitsGrowWithTheExpectedSize) {
    // The cases fit the allowance plus bytes*1000/4096 ms, rounded down: 4096 bytes add 1000 ms,
    // and 2147483647 bytes add 524287999.75, so 524287999. Zero and negative sizes add nothing.
    const struct {
        int64_t bytes;
        int64_t allowance_ms;
        int64_t limit_ms;
    } cases[] = {
        {0, 60000, 60000},
        {-5, 60000, 60000},
        {4096, 60000, 61000},
        {40960, 0, 10000},
        {2147483647, 60000, 60000 + 524287999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kest_http_downloader::time_limit_for(c.bytes, c.allowance_ms), c.limit_ms) << c.bytes;
    }
    // With the allowance left out, 60000 ms is the base, so 4096 bytes give 61000.
    EXPECT_EQ(kest_http_downloader::time_limit_for(4096), 61000);
    // No overall time limit by default.
    EXPECT_EQ(kest_http_downloader().limits.time_limit_ms, -1);
}

TEST(HttpDownloader, TimeLimitEndsADownloadThatNeitherStallsNorEnds) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    script steady;  // 40 KB a second: 2.5 s for the whole body
    steady.accept().read_request().send(head);
    // 50 pieces of 2000 bytes with 50 ms pauses: the full 100000 bytes.
    for (int i = 0; i < 50; ++i) {
        steady.send(pattern(2000)).sleep(50);
    }
    stall_case cases[] = {
        {"steady but slow", steady, mode::file},
        {"silent within the stall limit", script().accept().read_request().send(head).stall(),
         mode::data_callback},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server server(c.plan);
        temp_directory out;
        log_capture log;
        sink s;
        auto d = downloader_for(server.port(), s, c.m);
        // 500 ms, far below the 2.5 s the steady plan needs and below the default 60000 ms stall
        // window, so in the silent case only the time limit can end the download.
        d->limits.time_limit_ms = 500;
        auto start = std::chrono::steady_clock::now();
        int result = c.m == mode::file ? d->download("127.0.0.1", "/", out.file("f.bin").c_str())
                                       : d->download("127.0.0.1", "/");
        double elapsed = seconds_since(start);
        EXPECT_EQ(result, 0);
        // The limit is kept in whole milliseconds. Which limit ended the download, the message says.
        EXPECT_GE(elapsed, 0.49);
        EXPECT_FALSE(file_exists(out.file("f.bin")));
        EXPECT_EQ(log.text(), c.m == mode::file
                                  ? error + "transfer took too long, giving up.  Deleting file.\n"
                                  : error + "transfer took too long, giving up.\n");
    }
}

// --- Continuing a partial file ---

namespace {

// For a 100-byte body from 40 this gives "bytes 40-99/100" and Content-Length 60. A custom range
// replaces only the Content-Range value, while the length and body still follow from.
std::string partial_content(const std::string& body, size_t from, const std::string& range = "") {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: " +
           (range.empty() ? "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                std::to_string(body.size())
                          : range) +
           "\r\nContent-Length: " + std::to_string(body.size() - from) + "\r\n\r\n" + body.substr(from);
}

// A request from 127.0.0.1 for the rest of a file of `size` bytes whose first `held` bytes
// `destination` holds, accepting no more than the file.
kest_http_file_request rest_of(const char* path, const std::string& destination, int64_t held, int64_t size) {
    // The request keeps destination.c_str(), a pointer into the caller's string, so that string
    // must outlive the download.
    kest_http_file_request request;
    request.host = "127.0.0.1";
    request.path = path;
    request.destination = destination.c_str();
    request.resume_from = held;
    request.resource_size = size;
    request.limits.max_body_bytes = size;
    return request;
}

}  // namespace

// nginx answers the request for the rest with exactly the rest: the file is whole, the hasher (given
// the kept part first) sees all of it, and progress counts the kept bytes from the start.
TEST(HttpDownloader, ContinuesAPartialFileFromNginx) {
    log_capture log;
    temp_directory root, out;
    const std::string body = pattern(100000);
    write_file(root.file("client.bin"), body);
    const std::string destination = out.file("download.tmp");
    // The destination already holds the first 40000 bytes, as after an interrupted download.
    write_file(destination, body.substr(0, 40000));
    nginx_server server(root.path());
    sink s;
    sha256_hasher hasher;
    // The hasher is given the kept part first, as a caller continuing a file would.
    hasher.update(body.data(), 40000);
    auto d = downloader_for(server.port(), s, mode::file);
    kest_http_file_request request = rest_of("/client.bin", destination, 40000, 100000);
    request.hasher = &hasher;
    ASSERT_EQ(d->download(request), 1);
    EXPECT_TRUE(read_file(destination) == body);
    // body_offset records where the received body begins in the file.
    EXPECT_EQ(d->body_offset, 40000);
    EXPECT_EQ(d->failure, kest_http_downloader::failure_none);
    char hex[sha256_hex_length + 1];
    ASSERT_EQ(hasher.finish_hex(hex), 1);
    EXPECT_EQ(hex, sha256_hex(body));
    ASSERT_GE(s.progress.size(), 2u);
    // Progress starts at the 40000 kept bytes, not at 0.
    EXPECT_EQ(s.progress.front(), std::make_pair(40000, 100000));
    EXPECT_EQ(s.progress.back(), std::make_pair(100000, 100000));
    // The access log shows the 206, the 60000 bytes sent and the Range header received.
    EXPECT_EQ(server.access_log(1), "\"GET /client.bin HTTP/1.1\" 206 60000 range=bytes=40000-\n");
    EXPECT_EQ(log.text(), "");
}

// What each answer to a request for the rest does to the 40 bytes kept of a 100-byte file. Only the
// exact rest continues it; a whole file starts it again (and the hasher with it); everything else fails
// as a range that does not fit, leaving the kept bytes for the caller to judge.
TEST(HttpDownloader, AnswersToARequestForTheRest) {
    const std::string body = pattern(100);
    const std::string kept = body.substr(0, 40);
    using k = kest_http_downloader;
    // Worked cases: "3c" is hex for the 60-byte chunk. A total of * or 101 cannot match the
    // resource_size of 100. Stopping at 98 leaves a byte out. Content-Length 61 exceeds the 60
    // bytes the range covers.
    struct {
        const char* name;
        std::string response;
        int result;
        k::failure_kind failure;
        std::string on_disk;
        int64_t offset;
    } cases[] = {
        {"the rest", partial_content(body, 40), 1, k::failure_none, body, 40},
        {"the rest, chunked",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/100\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3c\r\n" +
             body.substr(40) + "\r\n0\r\n\r\n",
         1, k::failure_none, body, 40},
        {"the rest, length unknown", partial_content(body, 40, "bytes 40-99/*"), 0, k::failure_range, kept,
         0},
        {"the whole file", with_length(body), 1, k::failure_none, body, 0},
        {"a range from another offset", partial_content(body, 50), 0, k::failure_range, kept, 0},
        {"a range of another file's size", partial_content(body, 40, "bytes 40-99/101"), 0, k::failure_range,
         kept, 0},
        {"a range that stops short", partial_content(body, 40, "bytes 40-98/100"), 0, k::failure_range, kept,
         0},
        {"a length that cannot fit",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/100\r\nContent-Length: 61\r\n\r\n" +
             body.substr(40),
         0, k::failure_range, kept, 0},
        {"no Content-Range", "HTTP/1.1 206 Partial Content\r\nContent-Length: 60\r\n\r\n" + body.substr(40),
         0, k::failure_range, kept, 0},
        {"a malformed Content-Range", partial_content(body, 40, "bytes 40-99/1000000000000000000000"), 0,
         k::failure_range, kept, 0},
        {"416",
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */100\r\nContent-Length: 0\r\n\r\n", 0,
         k::failure_range, kept, 0},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, k::failure_status, kept, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_directory out;
        const std::string destination = out.file("download.tmp");
        // Each case starts from a fresh copy of the 40 kept bytes.
        write_file(destination, kept);
        scripted_server server(script().accept().read_request().send(c.response).close());
        log_capture log;
        sink s;
        sha256_hasher hasher;
        // Pre-fed with the kept part, so a continued download must complete the digest of the
        // whole body.
        hasher.update(kept.data(), kept.size());
        auto d = downloader_for(server.port(), s, mode::file);
        kest_http_file_request request = rest_of("/f", destination, 40, 100);
        request.hasher = &hasher;
        EXPECT_EQ(d->download(request), c.result);
        EXPECT_EQ(d->failure, c.failure);
        EXPECT_EQ(read_file(destination), c.on_disk);
        // body_offset is 40 only when the file is continued. A whole-file answer starts it at 0,
        // and failures leave 0.
        EXPECT_EQ(d->body_offset, c.offset);
        d.reset();  // the server's close waits for ours
        ASSERT_TRUE(server.wait_finished());
        // Every case sent the range request, whatever the answer.
        EXPECT_NE(server.requests().at(0).find("\r\nRange: bytes=40-\r\n"), std::string::npos);
        if (c.result == 1) {
            char hex[sha256_hex_length + 1];
            // On success the digest is of the whole body, whether the file was continued or
            // started again.
            ASSERT_EQ(hasher.finish_hex(hex), 1);
            EXPECT_EQ(hex, sha256_hex(body));
        }
    }
}

// The validator the request for the rest sends (If-Range), and the one the downloader then names for the
// file (to be sent when it is continued later): a 200's own strong ETag, else its Last-Modified; for a 206
// the one it answered. A 206 with another validator of the same kind is of another version (a server or
// cache that ignored If-Range) and continues nothing.
TEST(HttpDownloader, ValidatorOfTheVersionKept) {
    const std::string body = pattern(100);
    const std::string kept = body.substr(0, 40);
    const std::string date = "Sun, 13 Dec 2026 08:00:00 GMT";
    const std::string other_date = "Sun, 13 Dec 2026 08:00:01 GMT";
    // `response` with `lines` after its status line.
    auto with = [](std::string response, const std::string& lines) {
        // Inserts after the first CRLF, so the lines follow the status line, ahead of the existing
        // headers.
        return response.insert(response.find("\r\n") + 2, lines);
    };
    const std::string rest = partial_content(body, 40);
    using k = kest_http_downloader;
    struct {
        const char* name;
        std::string if_range;  // given in the request
        std::string sent;      // the request's If-Range ("" without)
        std::string response;
        int result;
        std::string validator;
        std::string on_disk;
    } cases[] = {
        {"200, strong tag", "", "", with(with_length(body), "ETag: \"b\"\r\nLast-Modified: " + date + "\r\n"),
         1, "\"b\"", body},
        {"200, weak tag", "", "", with(with_length(body), "ETag: W/\"b\"\r\nLast-Modified: " + date + "\r\n"),
         1, date, body},
        {"200, none", "", "", with_length(body), 1, "", body},
        {"200 to a stale If-Range", "\"a\"", "\"a\"", with(with_length(body), "ETag: \"b\"\r\n"), 1, "\"b\"",
         body},
        {"206 of the version", "\"a\"", "\"a\"", with(rest, "ETag: \"a\"\r\n"), 1, "\"a\"", body},
        {"206 without validators", "\"a\"", "\"a\"", rest, 1, "\"a\"", body},
        {"206 of the date", date, date, with(rest, "Last-Modified: " + date + "\r\n"), 1, date, body},
        {"206 to no If-Range", "", "", with(rest, "ETag: \"b\"\r\n"), 1, "\"b\"", body},
        {"206 of another tag", "\"a\"", "\"a\"", with(rest, "ETag: \"b\"\r\n"), 0, "", kept},
        {"206 of another date", date, date, with(rest, "Last-Modified: " + other_date + "\r\n"), 0, "", kept},
        {"206 with another kind", "\"a\"", "\"a\"", with(rest, "Last-Modified: " + other_date + "\r\n"), 1,
         "\"a\"", body},
        {"weak tag given", "W/\"a\"", "", with(rest, "ETag: W/\"a\"\r\n"), 1, "", body},
        {"line end given", "\"a\"\r\nX: 1", "", rest, 1, "", body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_directory out;
        const std::string destination = out.file("download.tmp");
        write_file(destination, kept);
        scripted_server server(script().accept().read_request().send(c.response).close());
        log_capture log;
        sink s;
        auto d = downloader_for(server.port(), s, mode::file);
        kest_http_file_request request = rest_of("/f", destination, 40, 100);
        // c lives through the call, so the pointer into c.if_range stays valid during download.
        request.if_range = c.if_range.c_str();
        EXPECT_EQ(d->download(request), c.result);
        // Every failing case here is a range failure.
        EXPECT_EQ(d->failure, c.result == 1 ? k::failure_none : k::failure_range);
        EXPECT_EQ(d->validator, c.validator);
        EXPECT_EQ(read_file(destination), c.on_disk);
        d.reset();  // the server's close waits for ours
        ASSERT_TRUE(server.wait_finished());
        const std::string sent = server.requests().at(0);
        // The header order is fixed: Range, then If-Range when one was sent, then Content-Length.
        // A weak tag or a value containing a line break is not sent at all.
        EXPECT_NE(sent.find("\r\nRange: bytes=40-\r\n" +
                            (c.sent.empty() ? "" : "If-Range: " + c.sent + "\r\n") + "Content-Length: 0\r\n"),
                  std::string::npos)
            << sent;
    }
}

// A 206 that fits is refused when the file does not hold the bytes it continues.
TEST(HttpDownloader, ContinuingAFileOfAnotherLengthFails) {
    const std::string body = pattern(100);
    // One byte short of the claimed 40 and one byte over.
    for (size_t held : {39, 41}) {
        SCOPED_TRACE(held);
        temp_directory out;
        const std::string destination = out.file("download.tmp");
        write_file(destination, body.substr(0, held));
        scripted_server server(script().accept().read_request().send(partial_content(body, 40)).close());
        log_capture log;
        sink s;
        auto d = downloader_for(server.port(), s, mode::file);
        kest_http_file_request request = rest_of("/f", destination, 40, 100);
        // Replaces the cap rest_of set, so only the held-length check decides.
        request.limits.max_body_bytes = -1;
        EXPECT_EQ(d->download(request), 0);
        EXPECT_EQ(d->failure, kest_http_downloader::failure_range);
        // The file is left exactly as it was.
        EXPECT_EQ(read_file(destination), body.substr(0, held));
        d.reset();
        EXPECT_NE(log.text().find("' does not hold the 40 bytes to continue from.  Aborting download.\n"),
                  std::string::npos)
            << log.text();
    }
}

// With keep_partial_file a broken transfer leaves what arrived, flushed to the file, for the next
// attempt to continue.
TEST(HttpDownloader, BrokenTransfersCanKeepThePartialFile) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::string rest =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40000-99999/100000\r\n"
        "Content-Length: 60000\r\n\r\n";
    const std::string body = pattern(100000);
    struct {
        const char* name;
        script plan;
        int64_t resume_from;
        std::string on_disk;
        std::string logged;
        // A default member initializer. Only the stalled case gives a short window.
        int32_t stall_window_ms = 10000;  // short only where the server stalls: a late reset is no stall
    } cases[] = {
        {"reset", script().accept().read_request().send(head + body.substr(0, 5000)).sleep(100).reset(), 0,
         body.substr(0, 5000), error + "blocking read failed, keeping the partial file.\n"},
        {"closed early", script().accept().read_request().send(head + body.substr(0, 5000)).close(), 0,
         body.substr(0, 5000),
         error + "connection closed before the response was complete.  Keeping the partial file.\n"},
        {"stalled", script().accept().read_request().send(head + body.substr(0, 5000)).stall(), 0,
         body.substr(0, 5000), error + "transfer stalled, giving up.  Keeping the partial file.\n", 500},
        {"reset while continuing",
         script().accept().read_request().send(rest + body.substr(40000, 7000)).sleep(100).reset(), 40000,
         body.substr(0, 47000), error + "blocking read failed, keeping the partial file.\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_directory out;
        const std::string destination = out.file("download.tmp");
        // Only the continuing case starts with a file on disk.
        if (c.resume_from > 0) {
            write_file(destination, body.substr(0, static_cast<size_t>(c.resume_from)));
        }
        scripted_server server(c.plan);
        log_capture log;
        sink s;
        auto d = downloader_for(server.port(), s, mode::file);
        kest_http_file_request request = rest_of("/f", destination, c.resume_from, 100000);
        request.keep_partial_file = 1;
        // Replaces the cap from rest_of, and the short wait keeps the stalled case quick.
        request.limits.max_body_bytes = -1;
        request.limits.wait_ms = 100;
        request.limits.stall_window_ms = c.stall_window_ms;
        EXPECT_EQ(d->download(request), 0);
        // The file holds exactly what arrived: 5000 bytes of a fresh download, or 40000 kept plus
        // 7000 new, 47000.
        EXPECT_TRUE(read_file(destination) == c.on_disk);
        EXPECT_EQ(d->output_file, nullptr);
        EXPECT_EQ(log.text(), c.logged);
    }
}

// A partial file whose last buffered bytes find the disk full fails as a local failure, not as the break
// or the broken framing that ended the transfer: the caller then gives the room back.
TEST(HttpDownloader, PartialFileThatCannotBeWrittenIsALocalFailure) {
    if (!in_test_sandbox()) {
        GTEST_SKIP() << "needs the private mount namespace";
    }
    struct {
        const char* name;
        std::string answer;
        int32_t keep_partial_file;
    } cases[] = {
        {"closed early, kept", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\ntiny", 1},
        {"a bad chunk size, kept",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ntiny\r\nZZZ\r\n", 1},
        {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ntiny\r\nZZZ\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_directory disk;
        ASSERT_EQ(mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=64k"), 0);
        // The disk is full before the download, so even the few buffered body bytes cannot be
        // flushed.
        fill_disk(disk.path() + "/filler");
        scripted_server server(script().accept().read_request().send(c.answer).close());
        log_capture log;
        sink s;
        auto d = downloader_for(server.port(), s, mode::file);
        const std::string destination = disk.path() + "/f.bin";
        // Built field by field rather than with rest_of: no resume and no size limit.
        kest_http_file_request request;
        request.host = "127.0.0.1";
        request.path = "/";
        request.destination = destination.c_str();
        request.keep_partial_file = c.keep_partial_file;
        EXPECT_EQ(d->download(request), 0);
        // failure_local in every case, even when the connection closed early or the framing broke.
        EXPECT_EQ(d->failure, kest_http_downloader::failure_local);
        EXPECT_EQ(d->output_file, nullptr);
        d.reset();
        umount2(disk.path().c_str(), MNT_DETACH);
    }
}

// Every failure says which kind it was, so that a caller can tell a server that is not there from one
// that broke off, refused the file or could not be written for.
TEST(HttpDownloader, FailuresSayWhy) {
    if (!in_test_sandbox()) {
        GTEST_SKIP() << "needs the private mount namespace";
    }
    using k = kest_http_downloader;
    temp_directory out;
    // plain is a regular file, so the destination plain/f cannot be created.
    write_file(out.file("plain"), "");
    // Announces 100 bytes, above the 50-byte cap set below.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    struct {
        const char* name;
        script plan;  // empty: nothing listens
        const char* host;
        std::string destination;
        k::failure_kind failure;
        int status;
        int32_t stall_window_ms = 10000;  // short only where the server stalls
    } cases[] = {
        {"refused", script(), "127.0.0.1", "f", k::failure_connect, 0},
        {"unresolved", script(), "host.invalid", "f", k::failure_unresolved, 0},
        {"404", script().accept().read_request().send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
         "127.0.0.1", "f", k::failure_status, 404},
        {"503", script().accept().read_request().send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"),
         "127.0.0.1", "f", k::failure_status, 503},
        {"reset", script().accept().read_request().send(head + "abc").sleep(100).reset(), "127.0.0.1", "f",
         k::failure_broken, 200},
        {"not HTTP", script().accept().read_request().send("SSH-2.0\r\n\r\n").close(), "127.0.0.1", "f",
         k::failure_broken, 0},
        {"stalled", script().accept().read_request().send(head).stall(), "127.0.0.1", "f", k::failure_timeout,
         200, 300},
        {"too long", script().accept().read_request().send(head + pattern(100)).close(), "127.0.0.1", "f",
         k::failure_too_long, 200},
        {"unwritable", script().accept().read_request().send(head + pattern(100)).close(), "127.0.0.1",
         "plain/f", k::failure_local, 200},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<scripted_server> server;
        // Used when a case has no plan, so no scripted server is started.
        int port = 1;  // nothing listens there
        if (!c.plan.steps().empty()) {
            server = std::make_unique<scripted_server>(c.plan);
            port = server->port();
        }
        log_capture log;
        kest_http_downloader d;
        d.set_connection(c.host, port, 0);
        d.limits.wait_ms = 100;
        d.limits.stall_window_ms = c.stall_window_ms;
        d.limits.max_body_bytes = 50;
        EXPECT_EQ(d.download(c.host, "/f", out.file(c.destination).c_str()), 0);
        EXPECT_EQ(d.failure, c.failure);
        // The parsed status code, 0 when no status line was read.
        EXPECT_EQ(d.status, c.status);
        // connect_error is set only for the refused connect. An unresolved host leaves it 0.
        EXPECT_EQ(d.connect_error, c.failure == k::failure_connect ? net_error_connection_refused : 0);
    }
}

// Synced from the progress callback, the length it answers is what the file holds on disk right then.
TEST(HttpDownloader, SyncedLengthIsWhatTheFileHolds) {
    temp_directory root, out;
    const std::string body = pattern(300000);
    write_file(root.file("client.bin"), body);
    nginx_server server(root.path());
    // Lets the capture-less callback reach the downloader and the destination path through
    // user_data.
    struct probe {
        kest_http_downloader* d;
        std::string path;
        std::vector<std::pair<int64_t, int64_t>> synced;  // (answered, size on disk)
    } p;
    kest_http_downloader d;
    p.d = &d;
    p.path = out.file("download.tmp");
    d.user_data = &p;
    // A lambda without captures converts to the plain function pointer the callback field takes.
    d.progress_callback = [](void* user, int, int) {
        auto* pr = static_cast<probe*>(user);
        // Called mid-download from inside the progress callback. The length it returns must equal
        // the file's size on disk at that moment.
        int64_t length = pr->d->sync_output_file();
        pr->synced.emplace_back(length, static_cast<int64_t>(read_file(pr->path).size()));
    };
    d.set_connection("127.0.0.1", server.port(), 0);
    ASSERT_EQ(d.download("127.0.0.1", "/client.bin", p.path.c_str()), 1);
    // At least three reports, so some syncs happen while the body is still arriving.
    ASSERT_GE(p.synced.size(), 3u);
    for (const auto& s : p.synced) {
        EXPECT_EQ(s.first, s.second);
    }
    EXPECT_EQ(p.synced.back().first, 300000);
    // After download returns the file is closed, and sync_output_file answers -1.
    EXPECT_EQ(d.sync_output_file(), -1);  // no file open any more
}
