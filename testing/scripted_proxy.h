// A small HTTP proxy on 127.0.0.1 for tests, one connection at a time on its own thread: a request in
// absolute form ("GET http://host:port/path ...") is passed on as it is to host:port, a CONNECT is
// answered with 200 and becomes a tunnel; or, when the test gives one, every request is answered with the
// test's refusal. It records every request header block it received.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

class scripted_proxy {
  public:
    // `refusal`: empty to serve, else the bytes every request is answered with (then closed). `upstream`
    // ("host:port"): where every request and tunnel goes, whatever it names; empty: where it names.
    explicit scripted_proxy(std::string refusal = "", std::string upstream = "");
    ~scripted_proxy();
    scripted_proxy(const scripted_proxy&) = delete;
    scripted_proxy& operator=(const scripted_proxy&) = delete;

    int port() const { return port_; }
    std::vector<std::string> requests() const;

  private:
    void serve();
    void handle(int client);
    void relay(int a, int b);
    bool read_head(int fd, std::string& head);

    std::string refusal_;
    std::string upstream_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
