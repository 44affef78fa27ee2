// What the processor would do on the server side of an exchange. The launcher is only ever a client, so
// requests are refused and the answers are minimal; they keep a misrouted request from being taken for a
// response.
#include "http/http_data_processor.h"

#include "support/debug_log.h"

int kest_http_data_processor_oline::parse_request_line(const char*) {
    debug_log_line(1,
                   "Error in kest_http_data_processor_oline::parse_request_line(), parsing requests is not "
                   "supported.");
    return 0;
}

int kest_http_data_processor_oline::send_response_100() {
    const char reply[] = "HTTP/1.1 100 Continue\r\n\r\n";
    int length = static_cast<int>(sizeof reply - 1);
    return tx_queue.put_bytes(reply, length) == length ? 1 : 0;
}

int kest_http_data_processor_oline::send_response_400(const char*) {
    failed = 1;
    return 0;
}
