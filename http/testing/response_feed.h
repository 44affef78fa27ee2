// For the processor's tests: a client processor that has sent its GET is fed a response, whole or cut
// at chosen offsets, and the callbacks it makes are recorded as a list of events.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_data_processor.h"
#include "testing/log_capture.h"

using processor = kest_http_data_processor_oline;

// Records the callbacks as a list of events; consecutive body pieces are joined into one "data:" event
// so that the list does not depend on where the input was split.
struct recorder {
    std::vector<std::string> events;
    int accept_received = 1;
    int accept_data = 1;

    static int on_received(processor* p, void* user) {
        auto* r = static_cast<recorder*>(user);
        r->events.push_back("received " + std::to_string(p->status) + " " + p->reason + " length=" +
                            std::to_string(p->content_length) + " chunked=" + std::to_string(p->chunked));
        return r->accept_received;
    }
    static int on_data(processor*, void* user, const char* data, int length) {
        auto* r = static_cast<recorder*>(user);
        EXPECT_GT(length, 0);
        if (r->events.empty() || r->events.back().compare(0, 5, "data:") != 0) {
            r->events.push_back("data:");
        }
        r->events.back().append(data, static_cast<size_t>(length));
        return r->accept_data;
    }
    static int on_complete(processor*, void* user) {
        static_cast<recorder*>(user)->events.push_back("complete");
        return 1;
    }
    static void on_close(processor*, void* user) { static_cast<recorder*>(user)->events.push_back("close"); }

    void attach(processor& p) {
        p.user_data = this;
        p.message_received = on_received;
        p.content_data_received = on_data;
        p.message_complete = on_complete;
        p.close_connection = on_close;
    }
};

enum class closing { after_response, keep_alive };

struct outcome {
    std::vector<std::string> events;
    int result;  // -1 as soon as a piece fails, else the result of the last piece
    bool operator==(const outcome& o) const { return events == o.events && result == o.result; }
};

inline void PrintTo(const outcome& o, std::ostream* out) {
    *out << "result " << o.result << ", events";
    for (const std::string& e : o.events) {
        *out << " [" << testing::PrintToString(e) << "]";
    }
}

// A client processor that has sent its GET, fed `bytes` cut at the given offsets.
inline outcome feed(const std::string& bytes, const std::vector<size_t>& cuts,
                    closing mode = closing::after_response, recorder r = recorder()) {
    processor p;
    r.attach(p);
    p.request_close = mode == closing::after_response ? 1 : 0;
    p.start_http_GET("h", "/");
    char sink[8192];
    while (p.get_tx_data(sink, sizeof sink) > 0) {
    }
    int result = 1;
    size_t start = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        if (end <= start) {
            continue;
        }
        result = p.feed_data(bytes.data() + start, static_cast<int>(end - start));
        if (result < 0) {
            break;
        }
        start = end;
    }
    return {r.events, result};
}

inline outcome feed_whole(const std::string& bytes, closing mode = closing::after_response) {
    return feed(bytes, {}, mode);
}

// The outcome must not depend on how the bytes arrive: split once at every position, and byte by byte.
inline void expect_same_when_split(const std::string& bytes, const outcome& expected,
                                   closing mode = closing::after_response) {
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        ASSERT_EQ(feed(bytes, {cut}, mode), expected) << "split at " << cut;
    }
    std::vector<size_t> every;
    for (size_t i = 1; i < bytes.size(); ++i) {
        every.push_back(i);
    }
    EXPECT_EQ(feed(bytes, every, mode), expected) << "one byte at a time";
}

struct parse_case {
    const char* name;
    std::string bytes;
    closing mode;
    std::vector<std::string> events;
    int result;
};

// Each case fed whole, split once at every position, and byte by byte, must give its events and result.
template <size_t count>
void expect_each_whole_and_split(const parse_case (&cases)[count]) {
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        outcome expected{c.events, c.result};
        ASSERT_EQ(feed_whole(c.bytes, c.mode), expected);
        expect_same_when_split(c.bytes, expected, c.mode);
    }
}
