// The processor object: its construction and teardown, and where a message and the exchange end:
// handing body bytes to the owner, completing a message, closing the connection.
#include "http/http_data_processor.h"

kest_http_data_processor_oline::kest_http_data_processor_oline()
    : expect_continue(0),
      force_http10(0),
      range_start(0),
      if_range{},
      chunked_send_allowed(0),
      failed(0),
      done(0),
      request_sent(0),
      body_to_send(0),
      close_after_send(0),
      close_after_message(0),
      request_close(0),
      chunked_send(0),
      chunked(0),
      in_body(0),
      body_received(0),
      method{},
      line_complete(0),
      last_byte(0),
      last_line_end(line_end_none),
      version_text{},
      peer_version(20),
      expect_100_received(0),
      transfer_encoding{},
      content_type{},
      content_type_code(0),
      status(0),
      reason{},
      request_method{},
      request_host{},
      request_path{},
      request_query{},
      content_length(-1),
      etag{},
      last_modified{},
      has_content_range(0),
      content_range_first(-1),
      content_range_last(-1),
      content_range_length(-1),
      line_count(0),
      in_message(0),
      user_data(nullptr),
      close_connection(nullptr),
      message_received(nullptr),
      message_complete(nullptr),
      content_data_received(nullptr),
      content_body_get_tx_data(nullptr),
      user{},
      password{},
      cookie_prefix{},
      incoming_cookies(nullptr),
      outgoing_cookies(nullptr),
      framing_bytes(0),
      unsupported_coding(0) {}

kest_http_data_processor_oline::~kest_http_data_processor_oline() {
    free_cookie_list(incoming_cookies);
    free_cookie_list(outgoing_cookies);
}

int kest_http_data_processor_oline::fail() {
    failed = 1;
    return -1;
}

// content_data_received for `n` bytes: 1 when accepted, -1 when refused (the processor fails), 0 when
// the callback made the processor fail.
int kest_http_data_processor_oline::deliver_body(const char* data, int n) {
    if (content_data_received == nullptr || !content_data_received(this, user_data, data, n)) {
        return fail();
    }
    return failed ? 0 : 1;
}

// 1 when the message completed, -1 when message_complete refused it, 0 when it made the processor fail.
int kest_http_data_processor_oline::complete_message() {
    in_message = 0;
    in_body = 0;
    line_count = 0;
    framing_bytes = 0;
    if (message_complete == nullptr || !message_complete(this, user_data)) {
        return fail();
    }
    if (failed) {
        return 0;
    }
    if (close_after_message && !(status >= 100 && status <= 199)) {
        end_exchange();
    }
    return 1;
}

// The connection closes now; whatever else arrives on it is dropped.
void kest_http_data_processor_oline::end_exchange() {
    release_connection();
    done = 1;
}

void kest_http_data_processor_oline::release_connection() {
    if (close_connection != nullptr) {
        close_connection(this, user_data);
    }
    close_after_send = 0;
    close_after_message = 0;
    request_close = 0;
    in_message = 0;
}
