// The launcher against every way an update server can misbehave, and against the faults it can meet on
// its own disk. Each case runs the real program in a process of its own, with its own loopback, /tmp
// and display, several cases at a time. Afterwards the launcher must have ended in time, booted a client,
// and left the files under HOME exactly as they were installed, or exactly as a correct update leaves
// them. The suite prints the whole matrix as a table (and writes it to fault-matrix.txt beside itself);
// VARNHOLT_FAULT_CASES=<text> runs only the cases whose names hold the text.
//
// This file holds the cases, the installation they all start from and the test that runs them;
// app/testing/fault_case.h runs and judges one case, app/testing/fault_world.h makes the world it runs in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "app/testing/fault_case.h"
#include "app/testing/fault_world.h"
#include "app/testing/launcher_program_fixture.h"
#include "app/testing/publication_fixture.h"
#include "testing/child_jobs.h"
#include "testing/nginx_server.h"
#include "testing/process.h"
#include "testing/scripted_server.h"
#include "testing/temp_directory.h"
#include "testing/test_certificates.h"
#include "testing/text_table.h"
#include "updater/testing/update_test_support.h"

namespace fault_matrix {

namespace {

// The console line a failed transfer of client_2 leaves; the "disk full during the download" case
// expects it.
const std::string file_failed = "Unable to update file '" + client_2 + "' - download failed.";
// The most cases run_child_jobs keeps going at once. Each case has its own loopback, /tmp and
// display, so they do not meet, and the slow cases listed first overlap with the rest.
constexpr size_t cases_at_once = 6;

// The status line and headers of a 200 answer. A negative length leaves out Content-Length, so the
// body ends only when the server closes; the endless-body cases use head(-1). For example, head(5)
// ends in "Content-Length: 5\r\nConnection: close\r\n\r\n".
std::string head(int64_t length) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (length >= 0) {
        text += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    // Connection: close gives each answer a connection of its own, which is why every step of a
    // script that answers again begins with accept().
    return text + "Connection: close\r\n\r\n";
}

// The newer manifest answered properly, then the request for client_2 accepted and read.
scripted_server::script manifest_then_file_request(const installation& base) {
    // The manifest is sent with its exact length, so the launcher reads it whole and moves on to
    // client_2.
    scripted_server::script plan;
    plan.accept().read_request().send(head(static_cast<int64_t>(base.manifest_gz.size())) + base.manifest_gz);
    // The plan stops after reading the client_2 request, so each caller appends its own answer
    // (send, stall, reset or a 503) to the same connection.
    plan.close().accept().read_request();
    return plan;
}

// The rest of `file` from byte `from`, as a server that honours Range sends it.
std::string rest_of(const std::string& file, size_t from) {
    // For a 10-byte file from byte 4 this gives "Content-Range: bytes 4-9/10", "Content-Length: 6"
    // and the last six bytes. `from` must be below file.size(); from == size - 1 gives the
    // one-byte answer of the cut-short case.
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(file.size() - 1) + "/" + std::to_string(file.size()) +
           "\r\nContent-Length: " + std::to_string(file.size() - from) + "\r\nConnection: close\r\n\r\n" +
           file.substr(from);
}

std::string retrying_from(size_t byte) {
    // For example, retrying_from(50) gives "Retrying '<client_2>' from byte 50.", the line of the
    // drip case, whose 50 dripped bytes were all kept.
    return "Retrying '" + client_2 + "' from byte " + std::to_string(byte) + ".";
}

// The next request for client_2 answered with the rest from `from`; should the launcher ask from
// elsewhere (a reset can cut off bytes that were on their way), it is refused, and the whole file sent
// to the request from byte 0 that follows.
void rest_then_whole(scripted_server::script& plan, const std::string& file, size_t from) {
    // Each answer has its own connection. The 206 goes to the first request that follows, and the
    // whole file only to the request after that.
    plan.accept().read_request().send(rest_of(file, from)).close();
    plan.accept().read_request().send(head(static_cast<int64_t>(file.size())) + file).close();
}

// The launcher built with the test keys, from an installation it verified, against attacks on the update
// system: each must leave every installed file as it was and boot the installed client.
void add_signed_cases(std::vector<fault_case>& cases) {
    // Every case added here gets the "signed: " prefix and the signed build. The test body picks
    // signed_base for that build, so these cases start from the signed installation.
    auto add = [&](fault_case c) {
        c.name = "signed: " + c.name;
        c.build = launcher_build::signed_updates;
        cases.push_back(std::move(c));
    };
    // Shared by the three cases where the manifest and its signature disagree.
    const std::string refused_manifest = "the manifest does not match its release signature";
    const std::string no_signature = "Refusing the update - no release signature could be fetched.";
    // Thirty days in seconds (2,592,000), the lifetime given to signatures made for these cases.
    const int64_t month = 30 * 86400;
    add({"a newer client, signed properly", "verified, installed, listed and booted", outcome::updated,
         "One file to update.", 30, [](fault_world& w) { w.serve(); }});
    // The same release signed again with the second test key, valid for a month. An update is
    // expected, so the launcher must accept either key.
    add({"newer publication by the second key", "either key the launcher carries will do", outcome::updated,
         "One file to update.", 30, [=](fault_world& w) {
             sign_publication(w.docroot(), test_update_key("second", w.docroot()),
                              published_release(w.docroot()), time(nullptr) + month);
             w.serve();
         }});
    add({"new client of its size, other bytes", "file refused, release accepted; old client boots",
         outcome::kept_release_accepted,
         "Unable to update file '" + client_2 + "' - content does not match the manifest.", 30,
         [](fault_world& w) {
             // Flipping the lowest bit of the middle byte keeps the file's length, so only the
             // SHA-256 in the manifest can tell it apart.
             std::string file = read_file(w.published(client_2));
             file[file.size() / 2] ^= 1;
             write_file(w.published(client_2), file, 0644);
             w.serve();
         }});
    add({"a manifest changed after signing", "refused; installed client boots", outcome::kept,
         refused_manifest, 30, [](fault_world& w) {
             // A well-formed manifest that hands client_2's name to other bytes.
             std::string text = w.base().manifest_text;
             // In a record the 64 hash digits are followed by an 11-character size field and a
             // space, as in the made-up record at 994: 64 + 11 + 1 = 76 characters before the
             // name. This takes client_2's first occurrence to be in its own record.
             size_t line = text.find(client_2) - 76;  // the first digit of its hash
             // Swapping a and b keeps a hex digit, so the manifest still parses. It is then
             // compressed again, so inflating succeeds and only the signature check can refuse it.
             text[line] = text[line] == 'a' ? 'b' : 'a';
             write_file(w.published(manifest_name), gzip_text(text));
             w.serve();
         }});
    add({"a byte of the compressed manifest changed", "refused; installed client boots", outcome::kept,
         refused_manifest, 30, [](fault_world& w) {
             // Changed in place, not compressed again: the text no longer inflates, the hash tells why.
             std::string gz = read_file(w.published(manifest_name));
             // XOR with 0x55 changes several bits of one byte in the compressed stream, without
             // compressing it again.
             gz[gz.size() / 2] ^= 0x55;
             write_file(w.published(manifest_name), gz);
             w.serve();
         }});
    add({"the manifest without its signature", "refused; installed client boots", outcome::kept, no_signature,
         30, [](fault_world& w) {
             // The unlink must succeed; otherwise the publication would still be signed and the
             // case would test nothing.
             fault_world::must(unlink((w.published(manifest_name) + ".sig").c_str()) == 0, "unlink");
             w.serve();
         }});
    add({"a signature by a key the launcher lacks", "refused; installed client boots", outcome::kept,
         "which this launcher does not carry.", 30, [=](fault_world& w) {
             // A key pair made fresh for this case in the docroot, with the publisher's own
             // --keygen, so that no key the launcher carries matches it.
             std::string key = w.docroot() + "/unknown.pem";
             process_result made = run_process({VARNHOLT_PUBLISH_PROGRAM, "--keygen", key});
             fault_world::must(made.exit_status == 0, "varnholt-publish --keygen: " + made.err);
             // The release number stays as published; only the key differs, so a refusal can come
             // only from the key.
             sign_publication(w.docroot(), key, published_release(w.docroot()), time(nullptr) + month);
             w.serve();
         }});
    add({"an expired signature", "refused (freeze); installed client boots", outcome::kept,
         "Refusing the update - the release signature expired at", 30, [](fault_world& w) {
             // Signed with the launcher's own first key but set to expire an hour ago, so only the
             // expiry can refuse it.
             sign_publication(w.docroot(), test_update_key("first", w.docroot()),
                              published_release(w.docroot()), time(nullptr) - 3600);
             w.serve();
         }});
    add({"an older signed publication served again", "refused (rollback); installed client boots",
         outcome::kept, "installed before.", 30, [](fault_world& w) {
             // The oldest publication carries a lower release than the old one the launcher
             // accepted; install_signed asserts that order at 1110.
             w.replace_publication(w.base().oldest_docroot);
             w.serve();
         }});
    add({"the old signature with the new manifest", "refused (mix and match); installed client boots",
         outcome::kept, refused_manifest, 30, [](fault_world& w) {
             // The old publication's signature beside the new manifest: each is well formed on its
             // own, but the signature belongs to other bytes.
             std::string signature = "/" + manifest_name + ".sig";
             write_file(w.published(manifest_name) + ".sig",
                        read_file(w.base().old_docroot + download_root + signature), 0644);
             w.serve();
         }});
    add({"reset in the middle of the new client, then the rest",
         "continued with Range; its SHA-256 covers it all: installed", outcome::updated,
         "Retrying '" + client_2 + "' from byte ", 30, [](fault_world& w) {
             const std::string& file = w.base().client_2;
             // In the signed build the signature is fetched before the manifest, so the script
             // answers them in that order, each on its own connection with its exact length.
             const std::string signature = read_file(w.published(manifest_name) + ".sig");
             const std::string& gz = w.base().manifest_gz;
             scripted_server::script plan;
             plan.accept()
                 .read_request()
                 .send(head(static_cast<int64_t>(signature.size())) + signature)
                 .close();
             plan.accept().read_request().send(head(static_cast<int64_t>(gz.size())) + gz).close();
             // Half of client_2 under a full Content-Length, then a reset. The launcher continues
             // with Range, and the hash check after that covers both parts.
             plan.accept()
                 .read_request()
                 .send(head(static_cast<int64_t>(file.size())) + file.substr(0, file.size() / 2))
                 .reset();
             rest_then_whole(plan, file, file.size() / 2);
             w.play(plan);
         }});
    add({"a signature file without end", "given up at 4 KiB, refused; installed client boots", outcome::kept,
         no_signature, 30, [](fault_world& w) {
             // No length and endless runs of 4096 's' bytes. The launcher must stop reading at its
             // bound for a signature and refuse the update.
             w.play(scripted_server::script().accept().read_request().send(head(-1)).repeat(
                 std::string(4096, 's')));
         }});
}

// The launcher built for HTTPS with a CA file against certificates it must refuse; the server is nginx
// with the operators' sample on port 443.
void add_https_cases(std::vector<fault_case>& cases) {
    // Prefixes "HTTPS: " and selects the TLS build, which checks the server against a CA file.
    auto add = [&](fault_case c) {
        c.name = "HTTPS: " + c.name;
        c.build = launcher_build::tls;
        cases.push_back(std::move(c));
    };
    add({"a certificate of the trusted CA", "verified, new client installed and booted", outcome::updated,
         "One file to update.", 30, [](fault_world& w) {
             // A fresh test CA per case. serve_https takes the server credentials and a CA
             // certificate.
             test_certificate_authority ca;
             w.serve_https(ca.issue("127.0.0.1"), ca.certificate_pem());
         }});
    add({"a self-signed certificate", "refused, fetch fails; installed client boots", outcome::kept,
         "failed: self-signed certificate.", 30, [](fault_world& w) {
             // A fresh CA certificate that signed nothing the server presents, beside a
             // self-signed server certificate.
             w.serve_https(self_signed_credentials("127.0.0.1"),
                           test_certificate_authority().certificate_pem());
         }});
    add({"a certificate for another host", "refused, fetch fails; installed client boots", outcome::kept,
         "failed: IP address mismatch.", 30, [](fault_world& w) {
             test_certificate_authority ca;
             w.serve_https(ca.issue("127.0.0.2"), ca.certificate_pem());
         }});
    add({"an expired certificate", "refused, fetch fails; installed client boots", outcome::kept,
         "failed: certificate has expired.", 30, [](fault_world& w) {
             test_certificate_authority ca;
             // The extra arguments put the certificate's validity before now, as the expected
             // "certificate has expired" shows.
             w.serve_https(ca.issue("127.0.0.1", -7200, -3600), ca.certificate_pem());
         }});
    add({"plain HTTP on the TLS port", "handshake fails at once; installed client boots", outcome::kept,
         "failed: wrong version number.", 30, [](fault_world& w) {
             test_certificate_authority ca;
             // The trailing false serves plain HTTP on the TLS port, so the launcher's handshake
             // meets an HTTP answer.
             w.serve_https(ca.issue("127.0.0.1"), ca.certificate_pem(), false);
         }});
}

// The launcher built with two hosts, 127.0.0.2 and then 127.0.0.1: a host that cannot serve is passed
// over and the next one asked.
void add_mirror_cases(std::vector<fault_case>& cases) {
    auto add = [&](fault_case c) {
        c.name = "mirrors: " + c.name;
        c.build = launcher_build::mirrors;
        cases.push_back(std::move(c));
    };
    // The launcher's log prefix when it drops the first host for the rest of the run; each mirror
    // case appends the reason.
    const std::string passed_over = "passing over update host '127.0.0.2' for the rest of this run: ";
    add({"the first refuses, the second serves", "first passed over; installed from the second",
         outcome::updated, passed_over + "connection refused.", 30, [](fault_world& w) { w.serve(); }});
    add({"the first answers 503 for the new client", "first passed over; the client from the second",
         outcome::updated, passed_over + "it answered 503.", 30, [](fault_world& w) {
             scripted_server::script plan = manifest_then_file_request(w.base());
             plan.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
             w.play(plan, "127.0.0.2");
             w.serve();
         }});
    // No server on either address, so both connections are refused.
    add({"both down", "fetch fails at once; installed client boots", outcome::kept, "connect failed.", 30,
         [](fault_world&) {}});
}

// A host name with addresses of both families (the resolver puts ::1 first): each is tried, 250 ms after
// the one before at the latest, and the first that connects serves.
void add_address_cases(std::vector<fault_case>& cases) {
    const std::string both = "::1 updates.varnholt.test\n127.0.0.1 updates.varnholt.test\n";
    // The log prefix of the attempt on [::1]. Each case appends the way that attempt ended.
    const std::string v6_tried = "connecting to 'updates.varnholt.test' at [::1]:80 ";
    auto add = [&](fault_case c) {
        c.name = "addresses: " + c.name;
        c.build = launcher_build::named;
        cases.push_back(std::move(c));
    };
    add({"the IPv6 one refuses, the IPv4 one serves", "installed over IPv4", outcome::updated,
         v6_tried + "failed: connection refused.", 30, [both](fault_world& w) {
             w.use_hosts_file(both);
             w.serve();
         }});
    // With SYNs to ::1 dropped, the IPv6 connect hangs. The IPv4 one is started within 250 ms and
    // wins, and the IPv6 attempt is reported as abandoned.
    add({"the IPv6 one swallows SYNs", "IPv4 tried 250 ms later, installed over it", outcome::updated,
         v6_tried + "abandoned: another address answered first.", 30, [both](fault_world& w) {
             w.use_hosts_file(both);
             w.swallow_port_80("::1");
             w.serve();
         }});
    add({"IPv6 only", "installed over IPv6", outcome::updated, "One file to update.", 30, [](fault_world& w) {
             w.use_hosts_file("::1 updates.varnholt.test\n");
             // nginx is told to listen on [::1]:80, the only address the hosts file gives.
             w.serve("listen [::1]:80;");
         }});
    // Both addresses hang, so only the launcher's connect limit ends the attempt, with "timeout".
    add({"every address swallows SYNs", "fails within the connect limit; old client boots", outcome::kept,
         v6_tried + "failed: timeout.", 30, [both](fault_world& w) {
             w.use_hosts_file(both);
             w.swallow_port_80("::1");
             w.swallow_port_80("127.0.0.1");
         }});
}

// Proxies from the environment: ignored by a launcher built without them, and for the launcher built to
// take them (whose own host has no address), the only way to the server.
void add_proxy_cases(std::vector<fault_case>& cases) {
    // Nothing listens on port 1, so any use of these variables would fail. The plain build must
    // ignore both spellings and fetch directly.
    cases.push_back({"proxy variables, launcher built without proxies", "ignored: installed directly",
                     outcome::updated, "One file to update.", 30, [](fault_world& w) {
                         w.serve();
                         w.environment = {"http_proxy=http://127.0.0.1:1/", "HTTP_PROXY=http://127.0.0.1:1/"};
                     }});
    // Prefixes "proxy: " and selects the build that reads proxies from the environment.
    auto add = [&](fault_case c) {
        c.name = "proxy: " + c.name;
        c.build = launcher_build::proxy;
        cases.push_back(std::move(c));
    };
    add({"serves through http_proxy", "installed through the proxy", outcome::updated, "One file to update.",
         30, [](fault_world& w) {
             w.serve();
             // The local resolver gives the proxy build's own host no address, so only the proxy
             // can reach the server.
             w.use_local_resolver();
             // The proxy URL carries credentials in its user part; the result is expected to be an
             // update through the proxy.
             w.environment = {"http_proxy=" + w.proxy("player:s3cret@")};
         }});
    add({"answers 407", "fetch fails; installed client boots", outcome::kept,
         "refused the credentials given (407).", 30, [](fault_world& w) {
             w.serve();
             w.use_local_resolver();
             // The proxy answers with this canned 407 instead of forwarding, so the credentials
             // are refused.
             w.environment = {"http_proxy=" + w.proxy("player:s3cret@",
                                                      "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                      "Content-Length: 0\r\n\r\n")};
         }});
    add({"does not listen", "fetch fails at once; installed client boots", outcome::kept,
         "proxy 127.0.0.1:1 cannot be reached.", 30, [](fault_world& w) {
             w.serve();
             w.environment = {"http_proxy=http://127.0.0.1:1/"};
         }});
}

// The launcher built with patches against a newer publication that offers a patch of client_2 from the
// installed client_1 and compressed copies: whatever befalls a transfer, the client comes, the cheapest
// way that still works.
void add_patch_cases(std::vector<fault_case>& cases) {
    // Prefixes "patches: " and selects the build that uses the transfer index.
    auto add = [&](fault_case c) {
        c.name = "patches: " + c.name;
        c.build = launcher_build::patches;
        cases.push_back(std::move(c));
    };
    // The launcher's warning when it drops a transfer and tries the next one, cheaper first. Cases
    // append what was dropped.
    const std::string not_using = "Warning in tal_filesystem_updater::update_files(), not using ";
    add({"a patch from the installed client", "patched, installed and booted", outcome::updated,
         "Patching '" + client_2 + "' from '" + client_1 + "' (", 30, [](fault_world& w) { w.serve(); }});
    add({"the patch with other bytes of its size", "patch refused by its hash; the compressed copy instead",
         outcome::updated, not_using + "the patch of '" + client_2 + "'", 30, [](fault_world& w) {
             // Only names with a '-' are overwritten. Patch names hold '-' and the source's
             // SHA-256 (see the end-to-end test), so the patches fail their hash while the
             // compressed copies stay good.
             for (const std::string& name : directory_entries(w.published("transfers"))) {
                 std::string path = w.published("transfers/" + name);
                 if (name.find('-') != std::string::npos) {
                     write_file(path, std::string(read_file(path).size(), 'x'));
                 }
             }
             w.serve();
         }});
    add({"no transfer on the server (404)", "each transfer passed by; the whole client instead",
         outcome::updated, not_using + "the compressed copy of '" + client_2 + "'", 30, [](fault_world& w) {
             // Without the transfers directory, every transfer answers 404, so the launcher falls
             // back to client_2 itself.
             remove_tree(w.published("transfers"));
             w.serve();
         }});
    add({"a damaged transfer index", "index ignored; the whole client instead", outcome::updated,
         "the transfer index is ignored", 30, [](fault_world& w) {
             // A short file that cannot be read as an index. The launcher ignores the index and
             // fetches the plain client.
             write_file(w.published("transfer_index_linux32.txt.gz"), "\x1f\x8b not an index");
             w.serve();
         }});
}

// Every case of the matrix. The test may filter them by name, and runs them six at a time in this
// order; the plain cases come before the groups added at the end.
std::vector<fault_case> fault_cases() {
    // Shared by cases that end on the launcher's stall limit.
    const std::string stalled = "transfer stalled, giving up.";
    std::vector<fault_case> cases;
    auto add = [&](fault_case c) { cases.push_back(std::move(c)); };

    // The slow ones first, so that the others run while they wait out the stall limit.
    add({"accept, then silence", "manifest given up after the stall limit; client boots", outcome::kept,
         stalled, 90,
         [](fault_world& w) { w.play(scripted_server::script().accept().read_request().stall()); }});
    // 4 attempts that each stall for the 60 s limit, and waits of 1, 2 and 4 s between them: 247 s.
    add({"stalls on every attempt at the new client", "4 attempts, given up after 247 s; old client boots",
         outcome::kept, retrying_from(0), 275, [](fault_world& w) {
             // The first attempt stalls on the connection already accepted. The loop adds three
             // more, for 4 attempts, matching the 247 s in the comment above and the 275 s given.
             scripted_server::script plan = manifest_then_file_request(w.base());
             plan.stall();
             for (int i = 0; i < 3; ++i) {
                 plan.accept().read_request().stall();
             }
             w.play(plan);
         }});
    add({"stall in the middle of the new client", "given up after the stall limit, continued: installed",
         outcome::updated, "Retrying '" + client_2 + "' from byte ", 90, [](fault_world& w) {
             const std::string& file = w.base().client_2;
             scripted_server::script plan = manifest_then_file_request(w.base());
             // Half the file under its full length, then silence: the stall limit, not a close,
             // ends this attempt.
             plan.send(head(static_cast<int64_t>(file.size())) + file.substr(0, file.size() / 2)).stall();
             rest_then_whole(plan, file, file.size() / 2);
             w.play(plan);
         }});
    add({"new client at 1 byte per second", "given up after the stall limit, continued: installed",
         outcome::updated, retrying_from(50), 90, [](fault_world& w) {
             const std::string& file = w.base().client_2;
             scripted_server::script plan = manifest_then_file_request(w.base());
             // Only the headers come at once; the first 50 bytes follow one a second, then
             // nothing. The expected "from byte 50" shows all dripped bytes were kept.
             plan.send(head(static_cast<int64_t>(file.size()))).drip(file.substr(0, 50), 1000).stall();
             rest_then_whole(plan, file, 50);
             w.play(plan);
         }});

    add({"a newer client, served properly", "new client installed, listed and booted", outcome::updated,
         "One file to update.", 30, [](fault_world& w) { w.serve(); }});
    add({"connection refused", "fetch fails at once; installed client boots", outcome::kept,
         "connect failed.", 30, [](fault_world&) {}});
    add({"host that cannot be resolved", "fetch fails; installed client boots", outcome::kept,
         "connect failed.", 30, [](fault_world& w) {
             // With the local resolver, the unresolvable build's host name gets no address, so the
             // fetch fails before any connect.
             w.use_local_resolver();
             w.program = "varnholt-launcher-test-unresolvable";
         }});
    add({"reset in the middle of the new client", "continued with Range: installed", outcome::updated,
         "Retrying '" + client_2 + "' from byte ", 30, [](fault_world& w) {
             const std::string& file = w.base().client_2;
             scripted_server::script plan = manifest_then_file_request(w.base());
             // A reset instead of a close, so bytes on their way may be lost. rest_then_whole
             // covers a launcher that then asks from an earlier byte.
             plan.send(head(static_cast<int64_t>(file.size())) + file.substr(0, file.size() / 2)).reset();
             rest_then_whole(plan, file, file.size() / 2);
             w.play(plan);
         }});
    add({"new client shorter than its Content-Length", "the last byte fetched with Range: installed",
         outcome::updated, "connection closed before the response was complete.", 30, [](fault_world& w) {
             const std::string& file = w.base().client_2;
             scripted_server::script plan = manifest_then_file_request(w.base());
             // One byte short and then a close. The launcher asks for the last byte alone, and
             // rest_of answers with a one-byte 206.
             plan.send(head(static_cast<int64_t>(file.size())) + file.substr(0, file.size() - 1)).close();
             rest_then_whole(plan, file, file.size() - 1);
             w.play(plan);
         }});
    add({"new client 503, then served", "tried again after 1 s: installed", outcome::updated,
         retrying_from(0), 30, [](fault_world& w) {
             const std::string& file = w.base().client_2;
             scripted_server::script plan = manifest_then_file_request(w.base());
             // The 503 ends the first attempt. The whole file on the next connection must then
             // install, with the retry starting at byte 0.
             plan.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                 .close();
             plan.accept().read_request().send(head(static_cast<int64_t>(file.size())) + file).close();
             w.play(plan);
         }});
    add({"new client without length, never ending", "download stops past the record's size; old client boots",
         outcome::kept, "body longer than", 30, [](fault_world& w) {
             // An endless body of 64 KiB runs of 'x' without a length. The launcher must stop once
             // it passes the size the manifest records for client_2.
             w.play(manifest_then_file_request(w.base()).send(head(-1)).repeat(std::string(65536, 'x')));
         }});
    add({"manifest without length, junk after it without end",
         "fetch stops at the body limit; installed client boots", outcome::kept,
         "bytes of compressed manifest", 60, [](fault_world& w) {
             // The real compressed manifest, then endless zero bytes, with no length. Only the
             // launcher's bound on compressed manifest bytes ends the fetch.
             w.play(scripted_server::script()
                        .accept()
                        .read_request()
                        .send(head(-1) + w.base().manifest_gz)
                        .repeat(std::string(65536, '\0')));
         }});
    add({"manifest of empty deflate blocks without end",
         "fetch stops at the body limit; installed client boots", outcome::kept,
         "bytes of compressed manifest", 60, [](fault_world& w) {
             // A gzip header, then stored blocks of no bytes, which inflate to nothing.
             std::string empty_blocks;
             // 8192 copies of the 5-byte block make 40,960 bytes per repetition, none of which
             // adds any inflated output.
             for (int i = 0; i < 8192; ++i) {
                 empty_blocks += std::string("\0\0\0\xff\xff", 5);
             }
             w.play(scripted_server::script()
                        .accept()
                        .read_request()
                        .send(head(-1) + std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10))
                        .repeat(empty_blocks));
         }});
    add({"new client longer than its record's size",
         "download stops past the record's size; old client boots", outcome::kept, "body longer than", 30,
         [](fault_world& w) {
             std::string path = w.published(client_2);
             // nginx now sends 1000 bytes more than the size in the manifest. The launcher must
             // stop at that size instead of trusting the Content-Length.
             write_file(path, read_file(path) + std::string(1000, 'x'), 0755);
             w.serve();
         }});
    // The shared message when the manifest answer is not a 200: the 404, 500 and 301 cases below.
    const std::string refused_status = "download failed in callback mode.";
    add({"manifest 404", "fetch fails; installed client boots", outcome::kept, refused_status, 30,
         [](fault_world& w) {
             fault_world::must(unlink(w.published(manifest_name).c_str()) == 0, "unlink");
             w.serve();
         }});
    add({"manifest 500", "fetch fails; installed client boots", outcome::kept, refused_status, 30,
         [](fault_world& w) {
             // An exact-match location that answers only the manifest with 500.
             w.serve("location = " + download_root + manifest_name + " { return 500; }");
         }});
    add({"manifest 301 elsewhere", "not followed, fetch fails; installed client boots", outcome::kept,
         refused_status, 30, [](fault_world& w) {
             // A redirect to another path on the same host. The expected failure shows the
             // launcher does not follow it.
             w.serve("location = " + download_root + manifest_name +
                     " { return 301 http://127.0.0.1/moved.gz; }");
         }});
    add({"new client 404", "download fails; old client boots", outcome::kept, "download failed for file", 30,
         [](fault_world& w) {
             fault_world::must(unlink(w.published(client_2).c_str()) == 0, "unlink");
             w.serve();
         }});
    // Held as bytes with an explicit length because of the NUL inside; sizeof - 1 drops the
    // terminator.
    static const char garbage_bytes[] = "\x16\x03\x01\x02\0 no status line here\r\n\r\n";
    // Static, so the lambda below, which runs after fault_cases has returned, still finds it.
    static const std::string garbage(garbage_bytes, sizeof garbage_bytes - 1);
    add({"garbage instead of a status line", "fetch fails; installed client boots", outcome::kept,
         "failed to parse response line", 30, [&](fault_world& w) {
             w.play(scripted_server::script()
                        .accept()
                        .read_request()
                        .send(garbage + w.base().manifest_gz)
                        .close());
         }});
    add({"header line of 100 KB", "fetch fails; installed client boots", outcome::kept,
         "too much header data", 30, [](fault_world& w) {
             // A single header line of 100 KiB, then a long stall. The launcher must fail on its
             // header bound rather than wait for more.
             w.play(scripted_server::script()
                        .accept()
                        .read_request()
                        .send("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(100 * 1024, 'f') + "\r\n\r\n")
                        .stall(30000));
         }});
    // Shared by the two malformed chunk-size cases.
    const std::string fetch_broke = "http data fetch failed.";
    add({"chunk size beyond 32 bits", "fetch fails; installed client boots", outcome::kept, fetch_broke, 30,
         [](fault_world& w) {
             // Twelve hex digits, beyond 32 bits. The stall keeps the connection open, so only the
             // chunk parser can end the fetch.
             w.play(scripted_server::script()
                        .accept()
                        .read_request()
                        .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n" +
                              w.base().manifest_gz)
                        .stall(30000));
         }});
    add({"negative chunk size", "fetch fails; installed client boots", outcome::kept, fetch_broke, 30,
         [](fault_world& w) {
             // A size with a minus sign; as above, the stall leaves the parser alone to refuse it.
             w.play(scripted_server::script()
                        .accept()
                        .read_request()
                        .send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-10\r\n" +
                              w.base().manifest_gz)
                        .stall(30000));
         }});
    add({"1-byte chunks with long extensions every half second",
         "fetch fails at the extension bound; client boots", outcome::kept, "too much chunk extension data",
         30, [](fault_world& w) {
             const std::string& gz = w.base().manifest_gz;
             scripted_server::script plan;
             plan.accept().read_request().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             // 400 one-byte chunks, each with an 1100-byte extension, half a second apart: about
             // 200 s of data. The 30 s limit means the launcher must stop at its bound on
             // extension data, not at the end.
             for (size_t i = 0; i < 400; ++i) {
                 plan.send("1;" + std::string(1100, 'e') + "\r\n" + gz[i % gz.size()] + "\r\n").sleep(500);
             }
             w.play(plan);
         }});
    add({"manifest that is not gzip", "fetch fails; installed client boots", outcome::kept, "inflate failed",
         30, [](fault_world& w) {
             // Plain text where gzip is expected, so the failure comes from inflating.
             write_file(w.published(manifest_name), "this is not a compressed manifest\n");
             w.serve();
         }});
    add({"manifest cut short", "fetch fails; installed client boots", outcome::kept,
         "ends before its stream does", 30, [](fault_world& w) {
             const std::string& gz = w.base().manifest_gz;
             // The first half of the real gzip stream; the text ends before the stream's end
             // marker.
             write_file(w.published(manifest_name), gz.substr(0, gz.size() / 2));
             w.serve();
         }});
    add({"manifest listing a name with \"..\"", "the name is skipped, the rest updates; nothing outside",
         outcome::updated, "Skipping unsafe file name '../../.profile'", 30, [](fault_world& w) {
             // A made-up record built as the manifest builds one: a 64-character hash, an
             // 11-character size field and a name. Its name climbs out of the executables
             // directory.
             std::string escape = std::string(64, 'e') + "         10 ../../.profile\n";
             // Placed before the real records and compressed again, so the rest of the manifest
             // still updates client_2.
             write_file(w.published(manifest_name), gzip_text(escape + w.base().manifest_text));
             w.serve();
         }});
    add({"disk too small for the update", "nothing fetched, the shortfall said; old client boots",
         outcome::kept, "Not enough disk space for the update: ", 30, [](fault_world& w) {
             // 64 KiB, far below client_2, published with 300 * 1024 at 1066, so the free-space
             // check stops the update before any download.
             w.limit_disk(64 * 1024);
             w.serve();
         }});
    add({"disk full during the download", "download fails, nothing installed; old client boots",
         outcome::kept, file_failed, 30, [](fault_world& w) {
             // Room for the new client to the byte page, so it passes the check of free space before
             // the download; the record of its download then takes a page of it.
             w.limit_disk((static_cast<int64_t>(w.base().client_2.size()) + 4095) / 4096 * 4096);
             w.serve();
         }});
    add({"disk full during the manifest save", "save fails, run stops, manifest stays; old client boots",
         outcome::kept_new_file, "Error - unable to save manifest file.", 30, [](fault_world& w) {
             // Room for the new client to the byte page and a page for the record of its download, none
             // for the manifest written after it.
             int64_t pages = (static_cast<int64_t>(w.base().client_2.size()) + 4095) / 4096;
             // One page more than the case above, so the download and its record fit. The new
             // client lands, as outcome::kept_new_file expects, and only the manifest save runs
             // out of room.
             w.limit_disk((pages + 1) * 4096);
             w.serve();
         }});
    add({"read-only executables directory", "update skipped; installed client boots", outcome::kept,
         "Skipping the update.", 30, [](fault_world& w) {
             // Only the executables directory is read-only here; the config directory stays
             // writable.
             w.make_read_only(w.executables_dir());
             w.serve();
         }});
    add({"damaged local manifest (junk after the records)", "rewritten without the junk; client boots",
         outcome::kept, "file manifest", 30, [](fault_world& w) {
             std::string path = w.executables_dir() + "/update_manifest.lst";
             // Junk after the records of an otherwise good manifest. The old publication has
             // nothing new, so the only change expected is the junk's removal.
             write_file(path, read_file(path) + "\x01\x02 not a manifest line\n");
             w.serve_old_publication();
         }});
    add({"damaged local manifest (all junk)", "client fetched again, manifest rewritten; client boots",
         outcome::kept, "file manifest", 30, [](fault_world& w) {
             // Every byte of the local manifest replaced with binary junk, 3007 bytes in all. With
             // no records left, the launcher fetches client_1 again from the old publication.
             write_file(w.executables_dir() + "/update_manifest.lst", std::string("\x7f"
                                                                                  "ELF\x02\x01\x01",
                                                                                  7) +
                                                                          std::string(3000, '\xee'));
             w.serve_old_publication();
         }});
    add({"damaged launcher.cfg", "rewritten as it was; client boots", outcome::kept, "bad XML header", 30,
         [](fault_world& w) {
             // A cut-off config with control bytes. The launcher must write it again as it was and
             // still boot.
             write_file(w.config_dir() + "/launcher.cfg", "<?xml garbage\x01\x02<launcher_config><beta");
             w.serve_old_publication();
         }});
    // The grouped cases come after the plain ones. Each group's add sets its build and name
    // prefix.
    add_signed_cases(cases);
    add_https_cases(cases);
    add_mirror_cases(cases);
    add_proxy_cases(cases);
    add_address_cases(cases);
    add_patch_cases(cases);
    return cases;
}

// Builds the two installations every case starts from. Its home_, display_ and launcher helpers
// come from launcher_program_fixture.
class FaultMatrix : public launcher_program_fixture {
  protected:
    // Every publication is made from the same source directory in work_; only the docroot, key and
    // options vary.
    void publish(const std::vector<client_image>& images, const std::string& docroot,
                 const std::string& key = "", const std::vector<std::string>& options = {}) {
        publish_images(images, work_.file("source"), docroot, key, options);
    }

    // The launcher installs client_1 from a publication of it alone; a newer one adds client_2.
    void install(installation& base) {
        // The plain installation uses the fixture's own HOME, so start_launcher below installs
        // into it.
        base.home = home_.path();
        base.old_docroot = work_.file("old");
        base.new_docroot = work_.file("new");
        publish({{client_1, 0}}, base.old_docroot);
        // With patches, from a history that starts with client_1, so that client_2 gets a patch from it.
        publish({{client_1, 0}}, base.new_docroot, "", {"--patches"});
        // Published over the history started at 1065, so the patch index offers a patch of
        // client_2 from client_1.
        publish({{client_1, 0}, {client_2, 300 * 1024}}, base.new_docroot, "", {"--patches"});
        {
            // nginx lives only in this block, serving the old publication while the launcher
            // installs client_1. Each case later serves its own world.
            nginx_server nginx(base.old_docroot, 80, nginx_site_locations(read_file(VARNHOLT_NGINX_SAMPLE)));
            start_display(640, 480);
            start_launcher();
            process_result first = wait_for_exit();
            ASSERT_EQ(first.exit_status, 0) << log();
            ASSERT_EQ(booted_argv(), booted_as(client_1)) << log();
            // The display is stopped here; each case starts its own.
            display_.stop();
        }
        std::string dir = base.new_docroot + download_root;
        base.manifest_gz = read_file(dir + manifest_name);
        // The plain manifest text is taken with the system gzip, so cases can build changed
        // manifests from it (581, 995).
        process_result text = run_process({"/bin/gzip", "-dc", dir + manifest_name});
        ASSERT_EQ(text.exit_status, 0);
        base.manifest_text = text.out;
        base.client_2 = read_file(dir + client_2);
        std::string installed = read_file(executables_dir() + "/update_manifest.lst");
        size_t records = installed.find("\n\n");
        ASSERT_NE(records, std::string::npos) << installed;
        // The local manifest a correct update leaves: the installed header through its empty line,
        // then client_2's record before client_1's. The judge compares an updated installation
        // against it.
        base.updated_manifest = installed.substr(0, records + 2) +
                                manifest_line_of(dir + client_2, client_2) +
                                manifest_line_of(dir + client_1, client_1);
        // The boot report and launcher log of this install are removed, so each case sees only its
        // own.
        unlink(report_path().c_str());
        unlink(launcher_log_path);
        // As a client that started well leaves it: its boot did not fail.
        write_file(config_dir() + "/bootname.txt", "");
    }

    // The launcher built with the test keys installs client_1 from a signed publication of it alone, made
    // after an older one (kept for the rollback case); the newer signed publication adds client_2. Each
    // is published over a copy of the one before, so that its release follows theirs.
    void install_signed(const installation& plain, installation& base) {
        // The compressed and plain manifest and client_2 bytes carry over from the plain
        // installation. 1113 checks that signing leaves the manifest as it was, so those copies
        // still apply.
        base = plain;
        base.home = work_.file("signed-home");
        base.oldest_docroot = work_.file("signed-oldest");
        base.old_docroot = work_.file("signed-old");
        base.new_docroot = work_.file("signed-new");
        // The same "first" key signs all three publications; the second key appears only in its
        // case at 562.
        std::string key = test_update_key("first", work_.path());
        publish({{client_1, 0}}, base.oldest_docroot, key);
        copy_tree(base.oldest_docroot, base.old_docroot);
        publish({{client_1, 0}}, base.old_docroot, key);
        copy_tree(base.old_docroot, base.new_docroot);
        publish({{client_1, 0}, {client_2, 300 * 1024}}, base.new_docroot, key);
        ASSERT_FALSE(HasFatalFailure());
        // The releases must rise from oldest to old to new, or the rollback case at 613 and the
        // update cases would not test what they say.
        ASSERT_LT(published_release(base.oldest_docroot), published_release(base.old_docroot));
        ASSERT_LT(published_release(base.old_docroot), published_release(base.new_docroot));
        // The text with a trailing newline, as accepted_release.txt holds it (see 1129).
        base.newer_release = std::to_string(published_release(base.new_docroot)) + "\n";
        ASSERT_EQ(read_file(base.new_docroot + download_root + manifest_name), base.manifest_gz)
            << "signing leaves the manifest as it is";

        // A HOME of its own, so the signed launcher's files do not mix with the plain
        // installation.
        ASSERT_EQ(mkdir(base.home.c_str(), 0700), 0);
        nginx_server nginx(base.old_docroot, 80, nginx_site_locations(read_file(VARNHOLT_NGINX_SAMPLE)));
        start_display(640, 480);
        std::string report = base.home + "/boot-report.txt";
        process_options options;
        options.environment = launcher_environment(base.home, display_.display_name(), report);
        options.working_directory = base.home;
        // The signed build runs through run_process rather than start_launcher, since its HOME and
        // boot report are not the fixture's.
        process_result first =
            run_process({test_binary_directory() + "/varnholt-launcher-test-signed"}, options);
        display_.stop();
        ASSERT_EQ(first.exit_status, 0) << first.out << log();
        std::string booted = read_file(report);
        // Only the part before "cwd=" is compared, because the working directory differs from the
        // fixture's home.
        ASSERT_EQ(booted.substr(0, booted.find("cwd=")), booted_as(client_1)) << first.out << log();
        ASSERT_EQ(read_file(base.home + "/.Varnholt/executables/accepted_release.txt"),
                  std::to_string(published_release(base.old_docroot)) + "\n");
        // The same local manifest as the plain install, so base.updated_manifest holds for signed
        // cases too.
        ASSERT_EQ(read_file(base.home + "/.Varnholt/executables/update_manifest.lst"),
                  read_file(plain.home + "/.Varnholt/executables/update_manifest.lst"));
        unlink(report.c_str());
        unlink(launcher_log_path);
        // As a client that started well leaves it, so no case treats client_1 as failed.
        write_file(base.home + "/.Varnholt/bootname.txt", "");
    }

    static void copy_tree(const std::string& from, const std::string& to) {
        // cp -a keeps modes and times, so each newer publication starts from an exact copy of the
        // one before.
        process_result copied = run_process({"/bin/cp", "-a", from, to});
        ASSERT_EQ(copied.exit_status, 0) << copied.err;
    }

    // Holds the source, the docroots and the signed home for the life of the test.
    temp_directory work_;
};

}  // namespace

TEST_F(FaultMatrix, EveryCaseEndsInTimeBootsAndLeavesTheInstallationWholeOrUpdated) {
    installation base;
    install(base);
    // ASSERT in a helper returns only from that helper, so the test checks for a fatal failure
    // itself before it runs any case.
    if (HasFatalFailure()) {
        return;
    }
    installation signed_base;
    install_signed(base, signed_base);
    if (HasFatalFailure()) {
        return;
    }

    std::vector<fault_case> cases = fault_cases();
    // VARNHOLT_FAULT_CASES=text runs only the cases whose name holds the text (when looking into one).
    if (const char* only = getenv("VARNHOLT_FAULT_CASES")) {
        cases.erase(
            std::remove_if(cases.begin(), cases.end(),
                           [&](const fault_case& c) { return c.name.find(only) == std::string::npos; }),
            cases.end());
    }
    // Each case runs in a child process, at most six at once. Its result comes back as text
    // (result_text) and is read again at 1177.
    std::vector<child_job_result> ran = run_child_jobs(cases.size(), cases_at_once, [&](size_t i) {
        const fault_case& c = cases[i];
        // Signed-build cases start from the signed installation and all others from the plain one.
        return result_text(run_case(c, c.build == launcher_build::signed_updates ? signed_base : base));
    });

    std::vector<case_result> results(cases.size());
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < cases.size(); ++i) {
        case_result& r = results[i];
        // A child that died or returned unreadable text gets an empty result with the wait status
        // as its observation, so the crash still shows in the table.
        if (!ran[i].returned || !parse_result(ran[i].text, r)) {
            r = case_result();
            r.observed = "the case's process ended without a result (status " +
                         std::to_string(ran[i].wait_status) + ")";
        }
        char seconds[16];
        // "%6.1f" gives, for example, " 247.3s", seven characters, which fits the time column's
        // width at 1187.
        snprintf(seconds, sizeof seconds, "%6.1fs", r.seconds);
        rows.push_back(
            {cases[i].name, cases[i].expected, seconds, (r.passed ? "" : "FAILED: ") + r.observed});
    }
    // Column widths in characters for case, expected, time and observed.
    std::string table = text_table({52, 58, 7, 50}, {"case", "expected", "time", "observed"}, rows);
    std::cout << "\n" << table << std::flush;
    write_file(test_binary_directory() + "/fault-matrix.txt", table);
    // The expectations come after the table, so the whole matrix is printed and written even when
    // cases fail.
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(results[i].passed) << cases[i].name << ": " << results[i].observed;
    }
}

}  // namespace fault_matrix
