// Whole update runs against answers that only the run's own checks stop: a signed publication older than
// the one accepted before, a client file of the right size with other bytes, a 206 from another offset
// than the one asked for; and, with mirrors, hosts that serve no signature or an older publication, or
// lack a client file or serve it with wrong bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/text_utils.h"
#include "testing/digest.h"
#include "testing/log_capture.h"
#include "testing/nginx_server.h"
#include "testing/sandbox.h"
#include "testing/scripted_server.h"
#include "testing/temp_directory.h"
#include "updater/release_signature.h"
#include "updater/update_run.h"
#include "updater/testing/update_test_support.h"

namespace {

using strings = std::vector<std::string>;

const std::string client = "tessar_v3_client_0002";
const std::string client_bytes(3000, 'c');
constexpr time_t now = 1797000000;

time_t fixed_clock() {
    return now;
}

// A signing key of the test's own, and the launcher's key list for it.
class signer {
  public:
    signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        update_key raw;
        EXPECT_EQ(update_key_of(key_.get(), raw), 1);
        bounded_string text;
        base64_append(text, raw.raw, update_key_bytes);
        public_key_ = text.c_str();
    }
    EVP_PKEY* key() const { return key_.get(); }
    const std::string& public_key() const { return public_key_; }

  private:
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
    std::string public_key_;
};

// A document root as varnholt-publish leaves it: the files, their manifest with real SHA-256 hashes,
// and (when signed) the release signature beside it.
class publication {
  public:
    publication() {
        mkdir((docroot_.path() + "/downloads").c_str(), 0755);
        mkdir(directory().c_str(), 0755);
    }
    std::string directory() const { return docroot_.path() + update_server::root_path; }
    const std::string& docroot() const { return docroot_.path(); }

    // Serves `bytes` as `name`, listed in the manifest with the hash of `listed` (the same by default).
    void put(const std::string& name, const std::string& bytes, const std::string& listed = "") {
        write_file(directory() + "/" + name, bytes);
        const std::string& vouched = listed.empty() ? bytes : listed;
        char line[128];
        snprintf(line, sizeof line, "%s %10d ", sha256_hex(vouched).c_str(),
                 static_cast<int>(vouched.size()));
        manifest_text_ += line + name + "\n";
    }
    // Writes the manifest and, with a signer, its signature as `release`; the manifest's bytes.
    std::string publish(const signer* by, int64_t release) {
        std::string manifest = gzip_text(manifest_text_);
        write_file(directory() + "/" + update_server::list, manifest);
        if (by == nullptr) {
            return manifest;
        }
        release_signature fields;
        fields.release = release;
        fields.expires = now + 86400;
        bounded_string text;
        EXPECT_EQ(sign_release_signature(by->key(), manifest.data(), manifest.size(), fields, text), 1);
        write_file(directory() + "/" + update_server::list + release_signature_suffix, text.c_str());
        return manifest;
    }

  private:
    temp_directory docroot_;
    std::string manifest_text_;
};

// An installation (executables directory) and the runs over it.
struct installation {
    temp_directory home;
    const std::string destination = home.file("executables");
    const std::string accepted = destination + "/accepted_release.txt";
    std::string console;

    installation() { mkdir(destination.c_str(), 0700); }

    int run(const char* hosts, const char* keys) {
        const update_server_settings server{80, 0, nullptr, keys};
        update_run_options options{nullptr, nullptr, nullptr, fixed_clock, &server};
        console_capture capture;
        int result = run_executable_updater(options, hosts, update_server::root_path, update_server::list,
                                            (destination + "/update_manifest.lst").c_str(),
                                            destination.c_str(), (destination + "/download.tmp").c_str());
        console = capture.text();
        return result;
    }
    std::string installed(const std::string& name = client) const {
        std::string path = destination + "/" + name;
        return file_exists(path) ? read_file(path) : "(missing)";
    }
};

}  // namespace

// The release accepted before is read before a publication is acted on, and raised after one held.
TEST(UpdateRunChecks, AcceptedReleaseIsReadAndSaved) {
    REQUIRE_SANDBOX();
    log_capture log;
    signer key;
    publication p;
    p.put(client, client_bytes);
    p.publish(&key, 5000);
    nginx_server server(p.docroot(), 80);

    installation older_known;
    write_file(older_known.accepted, "6000\n");
    EXPECT_EQ(older_known.run("127.0.0.1", key.public_key().c_str()), 0);
    EXPECT_NE(older_known.console.find(
                  "Refusing the update - release 5000 is older than release 6000, installed before.\n"),
              std::string::npos)
        << older_known.console;
    EXPECT_EQ(older_known.installed(), "(missing)");
    EXPECT_EQ(read_file(older_known.accepted), "6000\n");

    installation fresh;
    EXPECT_EQ(fresh.run("127.0.0.1", key.public_key().c_str()), 1) << fresh.console;
    EXPECT_EQ(fresh.installed(), client_bytes);
    EXPECT_EQ(read_file(fresh.accepted), "5000\n");
}

// With keys, a file of the manifest's size whose bytes are not the signed ones is not installed.
TEST(UpdateRunChecks, SignedRunInstallsOnlyTheSignedBytes) {
    REQUIRE_SANDBOX();
    log_capture log;
    signer key;
    publication p;
    p.put(client, std::string(client_bytes.size(), 'x'), client_bytes);
    p.publish(&key, 5000);
    nginx_server server(p.docroot(), 80);
    installation i;
    EXPECT_EQ(i.run("127.0.0.1", key.public_key().c_str()), 1);
    EXPECT_NE(
        i.console.find("Unable to update file '" + client + "' - content does not match the manifest.\n"),
        std::string::npos)
        << i.console;
    EXPECT_EQ(i.installed(), "(missing)");
}

// A 206 must start at the byte asked for. Its chunked body carries no length that would give away a
// range from another offset, so only the range's first byte shows it: the kept part is then discarded
// and the file fetched whole, never spliced.
TEST(UpdateRunChecks, PartialAnswerFromAnotherOffsetIsNotSpliced) {
    REQUIRE_SANDBOX();
    log_capture log;
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    const std::string manifest = gzip_text(manifest_line(client, 1000));
    const std::string chunked_tail = bytes.substr(500, 300);
    scripted_server server(scripted_server::script()
                               .accept()
                               .read_request()
                               .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) +
                                     "\r\n\r\n" + manifest)
                               .close()
                               .accept()
                               .read_request()
                               .send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + bytes.substr(0, 700))
                               .close()
                               .accept()
                               .read_request()
                               .send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 500-999/1000\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n12c\r\n" +
                                     chunked_tail + "\r\n0\r\n\r\n")
                               .close()
                               .accept()
                               .read_request()
                               .send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + bytes)
                               .close(),
                           80);
    installation i;
    EXPECT_EQ(i.run("127.0.0.1", nullptr), 1);
    EXPECT_EQ(i.installed(), bytes) << i.console;
    ASSERT_EQ(server.requests().size(), 4u);
    EXPECT_NE(server.requests()[2].find("\r\nRange: bytes=700-\r\n"), std::string::npos);
    EXPECT_EQ(server.requests()[3].find("\r\nRange:"), std::string::npos) << "fetched whole again";
}

// With mirrors, the newest publication any host serves decides the run: a host without a signature, with
// an older publication (its signature still valid), or with a manifest that does not match the newest
// signature, is passed by for the next one. The first host is 127.0.0.2, the second 127.0.0.1.
TEST(UpdateRunChecks, NewestPublicationAmongTheHostsDecides) {
    REQUIRE_SANDBOX();
    signer key;
    const std::string old_client = "tessar_v3_client_0001";
    const std::string old_bytes(2000, 'o');
    enum class first_host { no_signature, older_publication, newest_signature_old_manifest, newest };
    struct {
        const char* name;
        first_host first;
        bool second_newest;  // otherwise the second host serves the older publication
    } cases[] = {
        {"first host has no signature", first_host::no_signature, true},
        {"first host serves an older publication", first_host::older_publication, true},
        {"first host has the new signature but the old manifest", first_host::newest_signature_old_manifest,
         true},
        {"second host serves an older publication", first_host::newest, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        publication older, newer, first;
        older.put(old_client, old_bytes);
        std::string old_manifest = older.publish(&key, 4000);
        newer.put(client, client_bytes);
        newer.put(old_client, old_bytes);
        newer.publish(&key, 5000);
        publication& second = c.second_newest ? newer : older;
        if (c.first == first_host::newest) {
            first.put(client, client_bytes);
            first.put(old_client, old_bytes);
            first.publish(&key, 5000);
        } else {
            // A mirror part way through copying the newer publication: its files are there (they are
            // published first), its manifest and signature are not yet.
            write_file(first.directory() + "/" + client, client_bytes);
            first.put(old_client, old_bytes);
            first.publish(c.first == first_host::no_signature ? nullptr : &key, 4000);
            if (c.first == first_host::newest_signature_old_manifest) {
                write_file(
                    first.directory() + "/" + update_server::list + release_signature_suffix,
                    read_file(newer.directory() + "/" + update_server::list + release_signature_suffix));
                write_file(first.directory() + "/" + update_server::list, old_manifest);
            }
        }
        nginx_server a(first.docroot(), 0, "listen 127.0.0.2:80;");
        nginx_server b(second.docroot(), 0, "listen 127.0.0.1:80;");
        installation i;
        EXPECT_EQ(i.run("127.0.0.2,127.0.0.1", key.public_key().c_str()), 1) << i.console;
        EXPECT_TRUE(i.installed() == client_bytes) << i.console;
        EXPECT_EQ(read_file(i.accepted), "5000\n");
        if (c.first == first_host::older_publication) {
            EXPECT_NE(log.text().find("not acting on the release signature of update host '127.0.0.2': its "
                                      "release 4000 is older than release 5000 of '127.0.0.1'.\n"),
                      std::string::npos)
                << log.text();
        }
    }
}

// Without keys too, a host that has lost the manifest (404) is passed by for the next one.
TEST(UpdateRunChecks, ManifestMissingOnTheFirstHostComesFromTheNext) {
    REQUIRE_SANDBOX();
    log_capture log;
    publication lost, whole;
    write_file(lost.directory() + "/" + client, client_bytes);
    whole.put(client, client_bytes);
    whole.publish(nullptr, 0);
    nginx_server a(lost.docroot(), 0, "listen 127.0.0.2:80;");
    nginx_server b(whole.docroot(), 0, "listen 127.0.0.1:80;");
    installation i;
    EXPECT_EQ(i.run("127.0.0.2,127.0.0.1", nullptr), 1) << i.console;
    EXPECT_TRUE(i.installed() == client_bytes) << i.console;
}

// With mirrors, a client file that the first host lacks (404) or serves with wrong bytes (the wrong size;
// with keys, the wrong SHA-256) comes from the next host, and nothing wrong is installed. A host that
// served wrong bytes is passed over for the rest of the run; one that lacks a file is still asked for the
// others. The first host alone fails the file as it always did. The first host is 127.0.0.2.
TEST(UpdateRunChecks, FileMissingOrWrongOnTheFirstHostComesFromTheNext) {
    REQUIRE_SANDBOX();
    signer key;
    const std::string other = "tessar_v3_client_0001";
    const std::string other_bytes(2000, 'o');
    const std::string path = std::string(update_server::root_path) + "/";
    const std::string failed = "Unable to update file '" + client + "' - download failed.\n";
    const std::string wrong_size = "it served '" + path + client + "' with the wrong size";
    struct {
        const char* name;
        bool keys;
        std::string first_copy;   // of the client file on the first host; empty: missing
        std::string passed_over;  // why the first host is passed over; empty: it is not
        std::string alone;        // the console's failure with the first host alone; empty: not run
    } cases[] = {
        {"missing", false, "", "", failed},
        {"missing, signed", true, "", "", failed},
        {"longer", false, client_bytes + "x", wrong_size, failed},
        // Alone, a shorter file is tried again until the retries are used up (download_retry_test.cpp and
        // filesystem_updater_test.cpp show that with short waits).
        {"shorter", false, client_bytes.substr(1), wrong_size, ""},
        {"other bytes of the same size, signed", true, std::string(client_bytes.size(), 'x'),
         "it served '" + path + client + "' with the wrong SHA-256",
         "Unable to update file '" + client + "' - content does not match the manifest.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const signer* by = c.keys ? &key : nullptr;
        const char* keys = c.keys ? key.public_key().c_str() : nullptr;
        publication first, second;
        first.put(client, c.first_copy, client_bytes);
        if (c.first_copy.empty()) {
            remove((first.directory() + "/" + client).c_str());
        }
        first.put(other, other_bytes);
        first.publish(by, 5000);
        second.put(client, client_bytes);
        second.put(other, other_bytes);
        second.publish(by, 5000);
        nginx_server a(first.docroot(), 0, "listen 127.0.0.2:80;");
        nginx_server b(second.docroot(), 0, "listen 127.0.0.1:80;");
        {
            log_capture log;
            installation i;
            write_file(i.destination + "/" + other, "old");  // of another size: fetched after the client
            EXPECT_EQ(i.run("127.0.0.2,127.0.0.1", keys), 1);
            EXPECT_EQ(i.installed(), client_bytes) << i.console;
            EXPECT_EQ(i.installed(other), other_bytes);
            EXPECT_NE(i.console.find("Retrying '" + client + "' from byte 0.\n"), std::string::npos)
                << i.console;
            const std::string passing = "passing over update host '127.0.0.2' for the rest of this run: ";
            if (c.passed_over.empty()) {
                EXPECT_EQ(log.text().find(passing), std::string::npos) << log.text();
                // Still asked for the file it has, after the one it lacks.
                std::string served = a.access_log(c.keys ? 4 : 3);
                size_t lacked = served.find("GET " + path + client + " HTTP/1.1\" 404");
                EXPECT_NE(lacked, std::string::npos) << served;
                EXPECT_NE(served.find("GET " + path + other + " HTTP/1.1\" 200", lacked), std::string::npos)
                    << served;
            } else {
                EXPECT_NE(log.text().find(passing + c.passed_over + ".\n"), std::string::npos) << log.text();
            }
        }
        if (!c.alone.empty()) {
            log_capture log;
            installation i;
            i.run("127.0.0.2", keys);
            EXPECT_NE(i.console.find(c.alone), std::string::npos) << i.console;
            EXPECT_EQ(i.installed(), "(missing)");
        }
    }
}
