// Whole update runs that fetch patches and compressed copies: a publication made by the real publisher,
// served by nginx (the scripted server where a transfer must break), decoded with real zstd frames; and
// the transfers a hostile or damaged publication offers, each falling back to the next way of getting
// the file without installing a wrong byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mount.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/digest.h"
#include "testing/log_capture.h"
#include "testing/nginx_server.h"
#include "testing/process.h"
#include "testing/sandbox.h"
#include "testing/scripted_server.h"
#include "testing/temp_directory.h"
#include "updater/release_signature.h"
#include "updater/testing/update_test_support.h"
#include "updater/transfer_index.h"
#include "updater/update_run.h"

namespace {

using strings = std::vector<std::string>;

const std::string one_name = "tessar_v3_client_0001";
const std::string two_name = "tessar_v3_client_0002";

// Bytes of a small alphabet: they compress to about half, as a client image does.
std::string client_bytes(size_t length, uint32_t seed) {
    std::string bytes = "#!/bin/sh\nexit 0\n";
    while (bytes.size() < length) {
        seed = seed * 1664525u + 1013904223u;
        bytes += static_cast<char>('a' + (seed >> 28));
    }
    return bytes;
}

// The next build: a few bytes changed here and there.
std::string next_build(std::string bytes) {
    for (size_t at = 1000; at < bytes.size(); at += bytes.size() / 5) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    }
    return bytes;
}

const std::string one = client_bytes(200000, 1);
const std::string two = next_build(one);

std::string zstd_frame(const std::string& content) {
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    size_t length = ZSTD_compress(&frame[0], frame.size(), content.data(), content.size(), 1);
    EXPECT_FALSE(ZSTD_isError(length));
    frame.resize(length);
    return frame;
}

// An update server's document root as varnholt-publish leaves it, served by nginx on port 80, and an
// installation the runs update.
class TransferRun : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(dir_.file("source").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir_.file("output").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(destination_.c_str(), 0700), 0);
    }

    std::string published(const std::string& name) const {
        return dir_.file("output") + update_server::root_path + "/" + name;
    }
    void publish(const std::string& name, const std::string& content, bool with_key = false) {
        write_file(dir_.file("source/" + name), content);
        std::vector<std::string> argv{VARNHOLT_PUBLISH_PROGRAM, "--patches"};
        if (with_key) {
            make_key();
            argv.insert(argv.end(), {"--key", key_file_});
        }
        argv.insert(argv.end(), {dir_.file("source"), dir_.file("output")});
        process_result result = run_process(argv);
        ASSERT_EQ(result.exit_status, 0) << result.err;
    }
    void serve() { nginx_ = std::make_unique<nginx_server>(dir_.file("output"), 80); }

    std::vector<transfer_offer> offers() const {
        std::string bytes = read_file(published(update_transfer_index_list));
        std::vector<transfer_offer> read;
        bounded_string why;
        EXPECT_EQ(parse_transfer_index_file(bytes.data(), bytes.size(), read, why), 1) << why.c_str();
        return read;
    }
    // The offer of `format` that gives `content`.
    transfer_offer offer_for(const std::string& content, transfer_format format) const {
        for (const transfer_offer& offer : offers()) {
            if (offer.target_sha256 == sha256_hex(content) && offer.format == format) {
                return offer;
            }
        }
        ADD_FAILURE() << "no offer";
        return {};
    }
    // Serves `bytes` as the transfer of `offer`, listed with their size and hash, signed again when the
    // publication is signed.
    void replace_transfer(const transfer_offer& offer, const std::string& bytes) {
        write_file(published(offer.name), bytes);
        std::vector<transfer_offer> listed = offers();
        for (transfer_offer& o : listed) {
            if (o.name == offer.name) {
                o.size = static_cast<int32_t>(bytes.size());
                snprintf(o.transfer_sha256, sizeof o.transfer_sha256, "%s", sha256_hex(bytes).c_str());
            }
        }
        write_index(listed, !key_file_.empty());
    }
    void write_index(const std::vector<transfer_offer>& listed, bool sign_again) {
        std::string text;
        bounded_string why;
        ASSERT_EQ(transfer_index_text(listed, text, why), 1) << why.c_str();
        std::string index = gzip_text(text, 6);
        write_file(published(update_transfer_index_list), index);
        if (sign_again) {
            sign_index(index);
        }
    }

    // One run; `fetch_transfers` as a launcher built with patches sets it.
    int run(int fetch_transfers = 1) {
        const update_server_settings server{
            80, 0, nullptr, public_key_.empty() ? nullptr : public_key_.c_str(), fetch_transfers};
        update_run_options options{window_, nullptr, nullptr, nullptr, &server};
        console_capture capture;
        int result =
            run_executable_updater(options, "127.0.0.1", update_server::root_path, update_server::list,
                                   (destination_ + "/update_manifest.lst").c_str(), destination_.c_str(),
                                   (destination_ + "/download.tmp").c_str());
        console_ = capture.text();
        return result;
    }
    std::string installed(const std::string& name) const {
        std::string path = destination_ + "/" + name;
        return file_exists(path) ? read_file(path) : "(missing)";
    }
    // The requests since the last call, "PATH STATUS" under the download root, once nginx logged `count`.
    strings requests(size_t count) {
        std::string log = nginx_->access_log(logged_ + count);
        strings seen;
        size_t line = 0;
        for (size_t at = 0; at < log.size(); ++line) {
            size_t end = log.find('\n', at);
            std::string text = log.substr(at, end - at);
            at = end == std::string::npos ? log.size() : end + 1;
            const std::string prefix = std::string("\"GET ") + update_server::root_path + "/";
            if (line < logged_ || text.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            size_t path_end = text.find(' ', prefix.size());
            size_t status = text.find("\" ", path_end) + 2;
            seen.push_back(text.substr(prefix.size(), path_end - prefix.size()) + " " +
                           text.substr(status, 3));
        }
        logged_ = line;
        return seen;
    }

    temp_directory dir_;
    const std::string destination_ = dir_.file("executables");
    std::unique_ptr<nginx_server> nginx_;
    update_progress* window_ = nullptr;
    std::string console_;
    std::string key_file_;
    std::string public_key_;
    size_t logged_ = 0;

    void make_key() {
        if (!key_file_.empty()) {
            return;
        }
        key_file_ = dir_.file("key.pem");
        process_result made = run_process({VARNHOLT_PUBLISH_PROGRAM, "--keygen", key_file_});
        ASSERT_EQ(made.exit_status, 0) << made.err;
        public_key_ = made.out.substr(0, made.out.find('\n'));
    }
    // Signs `index` for the release (plus `later`) and expiry of the manifest's signature, as the
    // publisher does.
    void sign_index(const std::string& index, int64_t later = 0) {
        std::string manifest_text = read_file(published(std::string(update_server::list) + ".sig"));
        update_key_set keys;
        bounded_string why;
        ASSERT_EQ(parse_update_keys(public_key_.c_str(), keys, why), 1);
        release_signature fields;
        ASSERT_EQ(check_release_signature(manifest_text.data(), static_cast<int32_t>(manifest_text.size()),
                                          keys, time(nullptr), 0, fields, why),
                  release_signature_valid);
        fields.release += later;
        FILE* file = fopen(key_file_.c_str(), "r");
        ASSERT_NE(file, nullptr);
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
            PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), EVP_PKEY_free);
        fclose(file);
        ASSERT_NE(key, nullptr);
        bounded_string text;
        ASSERT_EQ(sign_release_signature(key.get(), index.data(), index.size(), fields, text), 1);
        write_file(published(update_transfer_index_signature), text.c_str());
    }
};

std::string patching_line(const transfer_offer& offer) {
    return "Patching '" + two_name + "' from '" + one_name + "' (" + std::to_string(offer.size) +
           " bytes instead of " + std::to_string(two.size()) + ").\n";
}

std::string compressed_line(const std::string& name, const transfer_offer& offer, size_t size) {
    return "Fetching '" + name + "' compressed (" + std::to_string(offer.size) + " bytes instead of " +
           std::to_string(size) + ").\n";
}

// What a window is told: how each file comes, and the run's progress.
struct progress_window : update_progress {
    void file_started(const update_progress_record& r) override { kinds.push_back(r.kind); }
    void files_progressed(const update_progress_record& r) override {
        done.push_back(r.done_bytes);
        total = r.total_bytes;
    }
    std::vector<transfer_kind> kinds;
    std::vector<double> done;
    double total = 0;
};

class SignedOrNot : public TransferRun, public testing::WithParamInterface<bool> {};

}  // namespace

// The first install comes as a compressed copy, the next build as a patch from it: each installed byte
// for byte, with the console line that shows the saving, and nothing else fetched.
TEST_P(SignedOrNot, PatchFromTheInstalledBuild) {
    REQUIRE_SANDBOX();
    const bool with_key = GetParam();
    publish(one_name, one, with_key);
    serve();
    const transfer_offer copy = offer_for(one, transfer_zstd);
    ASSERT_EQ(run(), 1);
    EXPECT_NE(console_.find(compressed_line(one_name, copy, one.size())), std::string::npos) << console_;
    EXPECT_TRUE(installed(one_name) == one);

    publish(two_name, two, with_key);
    const transfer_offer patch = offer_for(two, transfer_zstd_prefix);
    EXPECT_EQ(patch.base_sha256, sha256_hex(one));
    EXPECT_LT(patch.size * 20, static_cast<int32_t>(two.size()));
    requests(with_key ? 5 : 3);
    ASSERT_EQ(run(), 1);
    EXPECT_NE(console_.find(patching_line(patch)), std::string::npos) << console_;
    EXPECT_TRUE(installed(two_name) == two);
    EXPECT_TRUE(installed(one_name) == one);
    EXPECT_FALSE(file_exists(destination_ + "/decode.tmp"));
    EXPECT_EQ(read_file(destination_ + "/download.tmp"), "");
    EXPECT_NE(read_file(destination_ + "/update_manifest.lst").find(sha256_hex(two)), std::string::npos);
    strings expected{update_server::list + std::string(" 200"),
                     std::string(update_transfer_index_list) + " 200", patch.name + " 200"};
    if (with_key) {
        expected.insert(expected.begin(), std::string(update_server::list) + ".sig 200");
        expected.insert(expected.begin() + 3, std::string(update_transfer_index_signature) + " 200");
    }
    EXPECT_EQ(requests(expected.size()), expected);
}

// A patch that decodes to other bytes, one that decodes without end and one whose frame asks for a window
// of 2 GiB: each fails with a log line that says why, and the compressed copy is installed instead,
// whether or not the publication is signed (the index vouches for the transfer, never for what it gives).
TEST_P(SignedOrNot, BadPatchesFallBackToTheCompressedCopy) {
    REQUIRE_SANDBOX();
    const bool with_key = GetParam();
    publish(one_name, one, with_key);
    serve();
    ASSERT_EQ(run(), 1);
    publish(two_name, two, with_key);
    const transfer_offer patch = offer_for(two, transfer_zstd_prefix);
    const transfer_offer copy = offer_for(two, transfer_zstd);
    const std::string manifest_before = read_file(destination_ + "/update_manifest.lst");

    std::string huge_window("\x28\xb5\x2f\xfd\x00\xa8", 6);
    huge_window += std::string(16, '\0');
    const struct {
        const char* what;
        std::string transfer;
        const char* why;
    } cases[] = {
        {"other bytes", zstd_frame(next_build(two)), "the result is not the published file"},
        {"a bomb", zstd_frame(std::string(64 << 20, '\0')), "more bytes than the file has"},
        {"a huge window", huge_window, "window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        progress_window window;
        window_ = &window;
        ASSERT_LT(c.transfer.size(), copy.size);
        replace_transfer(patch, c.transfer);
        unlink((destination_ + "/" + two_name).c_str());
        write_file(destination_ + "/update_manifest.lst", manifest_before);
        ASSERT_EQ(run(), 1);
        EXPECT_NE(console_.find("Patching '" + two_name + "'"), std::string::npos) << console_;
        EXPECT_NE(console_.find(compressed_line(two_name, copy, two.size())), std::string::npos) << console_;
        EXPECT_EQ(console_.find("Unable to update"), std::string::npos) << console_;
        EXPECT_TRUE(installed(two_name) == two);
        EXPECT_NE(log.text().find("not using the patch of '" + two_name + "'"), std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find(c.why), std::string::npos) << log.text();
        EXPECT_FALSE(file_exists(destination_ + "/decode.tmp"));
        // The file counts as its patch, the bytes of the copy it fell back to scaled into them.
        EXPECT_EQ(window.kinds,
                  (std::vector<transfer_kind>{transfer_kind::patch, transfer_kind::compressed}));
        EXPECT_EQ(window.total, static_cast<double>(c.transfer.size()));
        EXPECT_TRUE(std::is_sorted(window.done.begin(), window.done.end()));
        EXPECT_EQ(window.done.back(), window.total);
    }
}

INSTANTIATE_TEST_SUITE_P(Publications, SignedOrNot, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Signed" : "Unsigned";
                         });

// The local manifest says what was installed, not what is on disk: a base whose bytes changed is no base,
// and the compressed copy comes instead. The changed file stays as it is.
TEST_F(TransferRun, ChangedBaseOnDiskTakesTheCompressedCopy) {
    REQUIRE_SANDBOX();
    publish(one_name, one);
    serve();
    ASSERT_EQ(run(), 1);
    std::string tampered = one;
    tampered[500] = static_cast<char>(tampered[500] ^ 0x20);
    write_file(destination_ + "/" + one_name, tampered);
    publish(two_name, two);
    const transfer_offer patch = offer_for(two, transfer_zstd_prefix);
    const transfer_offer copy = offer_for(two, transfer_zstd);
    requests(3);
    ASSERT_EQ(run(), 1);
    EXPECT_NE(console_.find(compressed_line(two_name, copy, two.size())), std::string::npos) << console_;
    EXPECT_EQ(console_.find("Patching"), std::string::npos) << console_;
    EXPECT_TRUE(installed(two_name) == two);
    EXPECT_TRUE(installed(one_name) == tampered);
    EXPECT_EQ(requests(3), (strings{update_server::list + std::string(" 200"),
                                    std::string(update_transfer_index_list) + " 200", copy.name + " 200"}));
}

// The transfer and the file it decodes to lie on the disk together: where only the file fits, the
// compressed copy is passed by and the whole file fetched, without an error.
TEST_F(TransferRun, NoRoomForTransferAndFileTakesTheWholeFile) {
    REQUIRE_SANDBOX();
    publish(one_name, one);
    serve();
    const transfer_offer copy = offer_for(one, transfer_zstd);
    ASSERT_GT(copy.size + one.size(), 256u << 10);
    ASSERT_EQ(mount("tmpfs", destination_.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    log_capture log;
    EXPECT_EQ(run(), 1);
    umount2(destination_.c_str(), MNT_DETACH);
    EXPECT_EQ(console_.find("compressed"), std::string::npos) << console_;
    EXPECT_EQ(console_.find("Unable to update"), std::string::npos) << console_;
    EXPECT_NE(log.text().find("not using the compressed copy of '" + one_name + "' (" + copy.name +
                              "): not enough disk space for it and the file."),
              std::string::npos)
        << log.text();
    EXPECT_EQ(requests(3), (strings{update_server::list + std::string(" 200"),
                                    std::string(update_transfer_index_list) + " 200", one_name + " 200"}));
}

// Offers that cannot save anything, listed as large as the file or larger, are never asked for.
TEST_F(TransferRun, OfferNoSmallerThanItsFileIsNeverFetched) {
    REQUIRE_SANDBOX();
    publish(one_name, one);
    serve();
    ASSERT_EQ(run(), 1);
    publish(two_name, two);
    std::vector<transfer_offer> listed = offers();
    for (transfer_offer& offer : listed) {
        offer.size =
            static_cast<int32_t>(offer.target_sha256 == sha256_hex(two) ? two.size() : one.size() + 1);
    }
    write_index(listed, false);
    requests(3);
    ASSERT_EQ(run(), 1);
    EXPECT_TRUE(installed(two_name) == two);
    EXPECT_EQ(requests(3), (strings{update_server::list + std::string(" 200"),
                                    std::string(update_transfer_index_list) + " 200", two_name + " 200"}));
}

// With keys, an index is used only as its signature vouches for it, for the release the run accepted:
// otherwise it is ignored with a log line, and whole files come as before.
TEST_F(TransferRun, IndexNotVouchedForIsIgnored) {
    REQUIRE_SANDBOX();
    publish(one_name, one, true);
    serve();
    ASSERT_EQ(run(), 1);
    publish(two_name, two, true);
    const std::string index = read_file(published(update_transfer_index_list));
    const std::string signature = read_file(published(update_transfer_index_signature));
    const std::string manifest_before = read_file(destination_ + "/update_manifest.lst");
    const struct {
        const char* what;
        std::function<void()> damage;
        const char* why;
    } cases[] = {
        {"index changed", [&] { write_index(offers(), false); }, "it does not match its release signature"},
        {"signature missing", [&] { unlink(published(update_transfer_index_signature).c_str()); },
         "its release signature could not be fetched"},
        {"another release", [&] { sign_index(index, 1); }, "its release signature is for release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log;
        write_file(published(update_transfer_index_list), index);
        write_file(published(update_transfer_index_signature), signature);
        c.damage();
        unlink((destination_ + "/" + two_name).c_str());
        write_file(destination_ + "/update_manifest.lst", manifest_before);
        requests(0);
        ASSERT_EQ(run(), 1);
        EXPECT_TRUE(installed(two_name) == two);
        EXPECT_EQ(console_.find("Patching"), std::string::npos) << console_;
        EXPECT_NE(log.text().find("the transfer index is ignored: " + std::string(c.why)), std::string::npos)
            << log.text();
        strings seen = requests(5);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), two_name + " 200");
    }
}

// A patch download that breaks is kept with a record that names the transfer, and the next start asks
// for the rest of it with Range before decoding it.
TEST_F(TransferRun, BrokenPatchDownloadContinuesWithRange) {
    REQUIRE_SANDBOX();
    publish(one_name, one);
    serve();
    ASSERT_EQ(run(), 1);
    nginx_.reset();
    logged_ = 0;
    publish(two_name, two);
    const transfer_offer patch = offer_for(two, transfer_zstd_prefix);
    const std::string bytes = read_file(published(patch.name));
    const size_t half = bytes.size() / 2;
    auto ok = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    {
        // The patch breaks halfway; by the retry the host is gone, so it is kept for a later start.
        auto broken = std::make_unique<scripted_server>(
            scripted_server::script()
                .accept()
                .read_request()
                .send(ok(read_file(published(update_server::list))))
                .close()
                .accept()
                .read_request()
                .send(ok(read_file(published(update_transfer_index_list))))
                .close()
                .accept()
                .read_request()
                .send(ok(bytes).substr(0, ok(bytes).size() - (bytes.size() - half)))
                .close(),
            80);
        int result = -1;
        std::thread first([&] { result = run(); });
        const bool finished = broken->wait_finished();
        const strings asked = broken->requests();
        broken.reset();
        first.join();
        ASSERT_TRUE(finished);
        ASSERT_EQ(asked.size(), 3u);
        EXPECT_NE(asked[2].find("GET /downloads/tessar_v3/" + patch.name + " "), std::string::npos);
        ASSERT_EQ(result, 1);
    }
    EXPECT_EQ(installed(two_name), "(missing)");
    EXPECT_EQ(read_file(destination_ + "/download_resume.txt"),
              "varnholt download 1\nsize " + std::to_string(bytes.size()) + "\nheld " + std::to_string(half) +
                  "\nhash " + patch.transfer_sha256 + "\nname " + patch.name + "\n");

    serve();
    ASSERT_EQ(run(), 1);
    EXPECT_NE(console_.find("Resuming '" + patch.name + "' from byte " + std::to_string(half) + "."),
              std::string::npos)
        << console_;
    EXPECT_TRUE(installed(two_name) == two);
    EXPECT_NE(nginx_->access_log(3).find("\"GET /downloads/tessar_v3/" + patch.name + " HTTP/1.1\" 206 " +
                                         std::to_string(bytes.size() - half) +
                                         " range=bytes=" + std::to_string(half) + "-"),
              std::string::npos)
        << nginx_->access_log();
    EXPECT_FALSE(file_exists(destination_ + "/download_resume.txt"));
}

// A part of the file itself kept from an earlier start is continued, not thrown away for a transfer.
TEST_F(TransferRun, KeptPartOfTheFileIsContinuedRatherThanPatched) {
    REQUIRE_SANDBOX();
    publish(one_name, one);
    serve();
    ASSERT_EQ(run(), 1);
    publish(two_name, two);
    const size_t held = 70000;
    write_file(destination_ + "/download.tmp", two.substr(0, held));
    write_file(destination_ + "/download_resume.txt",
               "varnholt download 1\nsize " + std::to_string(two.size()) + "\nheld " + std::to_string(held) +
                   "\nhash " + sha256_hex(two) + "\nname " + two_name + "\n");
    requests(3);
    ASSERT_EQ(run(), 1);
    EXPECT_NE(console_.find("Resuming '" + two_name + "' from byte " + std::to_string(held) + "."),
              std::string::npos)
        << console_;
    EXPECT_EQ(console_.find("Patching"), std::string::npos) << console_;
    EXPECT_TRUE(installed(two_name) == two);
    EXPECT_EQ(requests(3), (strings{update_server::list + std::string(" 200"),
                                    std::string(update_transfer_index_list) + " 200", two_name + " 206"}));
}

// A launcher built without patches asks for what it always asked for, even of a publication with them.
TEST_F(TransferRun, WithoutTransfersNothingNewIsAskedFor) {
    REQUIRE_SANDBOX();
    publish(one_name, one);
    publish(two_name, two);
    serve();
    ASSERT_EQ(run(0), 1);
    EXPECT_TRUE(installed(two_name) == two);
    EXPECT_EQ(console_.find("compressed"), std::string::npos) << console_;
    EXPECT_EQ(requests(2), (strings{update_server::list + std::string(" 200"), two_name + " 200"}));
}
