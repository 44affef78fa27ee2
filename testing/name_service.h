// The name service and firewall of the test's private namespaces: a private /etc/hosts, a resolver that
// never answers, and nftables rules that drop packets silently. All of them need the sandbox (see
// sandbox.h) and undo themselves when destroyed.
#pragma once

#include <string>

#include "testing/temp_directory.h"

// Binds a file holding `lines` over `path` (/etc/hosts or /etc/resolv.conf) for the object's life.
class bound_file {
  public:
    bound_file(const std::string& path, const std::string& lines);
    ~bound_file();
    bound_file(const bound_file&) = delete;
    bound_file& operator=(const bound_file&) = delete;
    bool ok() const { return ok_; }

  private:
    temp_directory dir_;
    std::string path_;
    bool ok_ = false;
};

// A name server on 127.0.0.1:53 (UDP) that takes queries and never answers: /etc/resolv.conf points at
// it (with a resolver time-out far beyond any test's), and /etc/hosts is empty.
class silent_resolver {
  public:
    silent_resolver();
    ~silent_resolver();
    silent_resolver(const silent_resolver&) = delete;
    silent_resolver& operator=(const silent_resolver&) = delete;
    bool ok() const { return fd_ >= 0 && hosts_.ok() && resolv_.ok(); }
    // Waits up to `ms` for a query to arrive; true when one did.
    bool wait_query(int ms);

  private:
    int fd_ = -1;
    bound_file hosts_;
    bound_file resolv_;
};

// An nftables table of the test's network namespace that drops (without answer) incoming TCP packets to
// `address` (IPv4 or IPv6) and `port`.
class dropped_port {
  public:
    dropped_port(const std::string& address, int port);
    ~dropped_port();
    dropped_port(const dropped_port&) = delete;
    dropped_port& operator=(const dropped_port&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string table_;
    bool ok_ = false;
};
