// varnholt-publish's transfers as a real process: the patches and compressed copies it offers decode
// with the launcher's decoder to the published files, its index reads with the launcher's parser and
// its index signature holds with the manifest's release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "testing/digest.h"
#include "testing/noise.h"
#include "testing/process.h"
#include "testing/temp_directory.h"
#include "updater/manifest_name.h"
#include "updater/release_signature.h"
#include "updater/transfer_decoder.h"
#include "updater/transfer_index.h"

namespace {

// published() appends this root to the output directory, and every published file and transfer
// lies below it.
const std::string download_root = "/downloads/tessar_v3/";
// The transfer index that offers() parses after each publication.
const std::string index_name = "transfer_index_linux32.txt.gz";

// A client image: a script, so that the publisher takes it as a program, followed by `body`.
std::string image(const std::string& body) {
    // The script header is 17 bytes, so an image is 17 bytes longer than its body.
    return "#!/bin/sh\nexit 0\n" + body;
}

// `bytes` with a few bytes changed, as a point release changes a build.
std::string changed(std::string bytes, uint32_t seed) {
    // The seed sets the first byte changed, and after that every fifth of the length: with seed 7
    // and 200000 bytes, the bytes at 7, 40007, 80007, 120007 and 160007 are changed.
    for (size_t at = seed; at < bytes.size(); at += bytes.size() / 5) {
        // XOR with 0x33 always changes the byte.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x33);
    }
    return bytes;
}

class PublishTransfers : public testing::Test {
  protected:
    // Each test gets a fresh source directory; the output directory is left for the publisher to
    // create.
    void SetUp() override { ASSERT_EQ(mkdir(source().c_str(), 0755), 0); }

    std::string source() const { return dir_.file("source"); }
    std::string output() const { return dir_.file("output"); }
    std::string published(const std::string& name) const { return output() + download_root + name; }
    void add(const std::string& name, const std::string& content) {
        write_file(source() + "/" + name, content);
    }

    // The publisher takes its options first, then the source and output directories.
    process_result publish(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{test_binary_directory() + "/varnholt-publish"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(source());
        argv.push_back(output());
        return run_process(argv);
    }

    std::vector<transfer_offer> offers() const {
        std::string bytes = read_file(published(index_name));
        std::vector<transfer_offer> read;
        bounded_string why;
        // A failed parse fails the test but still returns whatever was parsed.
        EXPECT_EQ(parse_transfer_index_file(bytes.data(), bytes.size(), read, why), 1) << why.c_str();
        return read;
    }

    // The offers that give `content`, checked against the transfer files as the launcher would fetch them.
    std::vector<transfer_offer> offers_for(const std::string& content) const {
        std::vector<transfer_offer> found;
        for (const transfer_offer& offer : offers()) {
            // Offers are matched by the content they give, whatever their base.
            if (offer.target_sha256 != sha256_hex(content)) {
                continue;
            }
            std::string transfer = read_file(published(offer.name));
            // These are the checks the launcher applies to a fetched transfer: size and hash match
            // the index, the name lies under transfers/ and passes is_safe_manifest_name, and the
            // transfer is smaller than the file it replaces.
            EXPECT_EQ(static_cast<int32_t>(transfer.size()), offer.size) << offer.name;
            EXPECT_EQ(sha256_hex(transfer), offer.transfer_sha256) << offer.name;
            EXPECT_EQ(offer.name.compare(0, 10, "transfers/"), 0) << offer.name;
            EXPECT_TRUE(is_safe_manifest_name(offer.name.c_str(), offer.transfer_sha256, offer.size));
            EXPECT_LT(offer.size, static_cast<int32_t>(content.size())) << offer.name;
            found.push_back(offer);
        }
        return found;
    }

    // Decodes `offer` from `base` as the launcher would: the result must be `content`, byte for byte.
    void expect_gives(const transfer_offer& offer, const std::string* base, const std::string& content) {
        // The same two scratch paths are overwritten on every call.
        std::string base_path = dir_.file("base");
        std::string output_path = dir_.file("decoded");
        if (base != nullptr) {
            write_file(base_path, *base);
        }
        std::string transfer_path = published(offer.name);
        transfer_decode_request request{};
        request.transfer_path = transfer_path.c_str();
        request.base_path = base != nullptr ? base_path.c_str() : nullptr;
        // The base hash comes from the offer, so an offer that names the wrong base fails to
        // decode.
        request.base_sha256 = base != nullptr ? offer.base_sha256 : nullptr;
        request.target_size = static_cast<int64_t>(content.size());
        request.target_sha256 = offer.target_sha256;
        request.output_path = output_path.c_str();
        char hash[sha256_hex_length + 1];
        bounded_string why;
        EXPECT_EQ(decode_transfer(request, hash, why), transfer_decoded) << offer.name << ": " << why.c_str();
        // EXPECT_TRUE on == keeps a mismatch from printing hundreds of kilobytes.
        EXPECT_TRUE(read_file(output_path) == content) << offer.name;
    }

    temp_directory dir_;
};

std::vector<std::string> bases_of(const std::vector<transfer_offer>& offers) {
    std::vector<std::string> bases;
    for (const transfer_offer& offer : offers) {
        bases.push_back(offer.base_sha256);
    }
    // Sorting makes comparisons independent of the order of offers in the index.
    std::sort(bases.begin(), bases.end());
    return bases;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

}  // namespace

TEST_F(PublishTransfers, PatchesFromPreviousContentAndEarlierImagesApplyBackByteForByte) {
    // The three images share one noise body and differ only in the few bytes that changed() flips,
    // so patches between them are small.
    const std::string one = image(noise(200000, 1));
    const std::string two = image(changed(noise(200000, 1), 7));
    const std::string three = image(changed(noise(200000, 1), 9));
    const std::string pak_one = noise(50000, 2);
    const std::string pak_two = changed(pak_one, 3);
    add("tessar_v3_client_0001", one);
    add("data.pak", pak_one);
    ASSERT_EQ(publish({"--patches"}).exit_status, 0);
    // The first publication has no earlier content and no earlier images, and noise does not
    // compress, so nothing is offered.
    EXPECT_TRUE(offers().empty()) << "nothing to patch from, and noise does not compress";

    add("tessar_v3_client_0002", two);
    add("data.pak", pak_two);
    process_result second = publish({"--patches"});
    ASSERT_EQ(second.exit_status, 0) << second.err;
    // A clean run writes nothing to standard error.
    EXPECT_EQ(second.err, "");
    // The client image is the leading plain image, so it is patched from image 0001; data.pak is
    // patched from the content it replaces.
    EXPECT_NE(second.out.find("Patch from 'tessar_v3_client_0001' to 'tessar_v3_client_0002': "),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("Patch from earlier 'data.pak' to 'data.pak': "), std::string::npos)
        << second.out;
    std::vector<transfer_offer> to_two = offers_for(two);
    ASSERT_EQ(to_two.size(), 1u);
    EXPECT_EQ(to_two[0].format, transfer_zstd_prefix);
    EXPECT_EQ(to_two[0].base_sha256, sha256_hex(one));
    // For an image of 200017 bytes, a transfer under 2000 bytes can only be a patch.
    EXPECT_LT(to_two[0].size, 2000) << "a patch, not the file again";
    expect_gives(to_two[0], &one, two);
    std::vector<transfer_offer> to_pak = offers_for(pak_two);
    ASSERT_EQ(to_pak.size(), 1u);
    EXPECT_EQ(to_pak[0].base_sha256, sha256_hex(pak_one));
    expect_gives(to_pak[0], &pak_one, pak_two);

    // 0001 is dropped from the source and removed from the server: its bytes are kept for patches.
    ASSERT_EQ(unlink((source() + "/tessar_v3_client_0001").c_str()), 0);
    ASSERT_EQ(unlink(published("tessar_v3_client_0001").c_str()), 0);
    add("tessar_v3_client_0003", three);
    // The third image is new, so it has no replaced content; with the default depth of 2 it is
    // patched from both earlier images, one of which is now only in the kept bases.
    ASSERT_EQ(publish({"--patches"}).exit_status, 0);
    std::vector<transfer_offer> to_three = offers_for(three);
    EXPECT_EQ(bases_of(to_three), sorted({sha256_hex(one), sha256_hex(two)}));
    for (const transfer_offer& offer : to_three) {
        expect_gives(offer, offer.base_sha256 == sha256_hex(one) ? &one : &two, three);
    }
    EXPECT_EQ(offers_for(two).size(), 1u) << "the patch to a file still published stays listed";
    EXPECT_EQ(offers_for(pak_two).size(), 1u);

    // Publishing the same files again, with or without --patches, keeps every offer.
    std::string index = read_file(published(index_name));
    // Without the patches option, every earlier offer is still carried over, so the index stays
    // identical byte for byte.
    ASSERT_EQ(publish().exit_status, 0);
    EXPECT_EQ(read_file(published(index_name)), index);
}

TEST_F(PublishTransfers, PatchDepthLimitsTheEarlierImages) {
    const std::string base = noise(100000, 4);
    for (int build = 1; build <= 3; ++build) {
        // With a depth of 1, each build is patched only from the image just before it.
        add("tessar_v3_client_000" + std::to_string(build), image(changed(base, 10 + build)));
        ASSERT_EQ(publish({"--patches", "--patch-depth", "1"}).exit_status, 0);
    }
    EXPECT_EQ(bases_of(offers_for(image(changed(base, 13)))),
              std::vector<std::string>{sha256_hex(image(changed(base, 12)))});
    // Only the newest image is kept for the next publication.
    const std::string newest = sha256_hex(image(changed(base, 13)));
    // The history keeps only as many images as the depth, so only build 3 remains as a kept base.
    EXPECT_EQ(read_file(output() + "/.varnholt-publish/images.txt"),
              "plain " + newest + " tessar_v3_client_0003\n");
    EXPECT_TRUE(file_exists(output() + "/.varnholt-publish/bases/" + newest));
    for (int build = 1; build <= 2; ++build) {
        EXPECT_FALSE(file_exists(output() + "/.varnholt-publish/bases/" +
                                 sha256_hex(image(changed(base, 10 + build)))));
    }
}

TEST_F(PublishTransfers, CompressedCopyOnlyWhenATenthSmallerAndPatchOnlyWhenSmallerThanIt) {
    // A run of one byte compresses far below a tenth.
    const std::string text(100000, 't');
    const std::string random = noise(100000, 5);
    // Nine parts noise and one part that compresses to nothing: saves just under a tenth.
    const std::string nearly = noise(91000, 6) + std::string(9000, 'z');
    add("tessar_v3_client_0001", image(random));
    add("payload.txt", random);
    add("nearly.bin", nearly);
    // An empty file gets no transfers at all.
    add("empty", "");
    ASSERT_EQ(publish({"--patches"}).exit_status, 0);
    EXPECT_TRUE(offers_for(random).empty());
    EXPECT_TRUE(offers_for(nearly).empty());
    EXPECT_TRUE(offers_for("").empty());

    // payload.txt becomes text: from the noise before, a patch is no smaller than the file compressed alone.
    add("payload.txt", text);
    process_result result = publish({"--patches"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::vector<transfer_offer> to_text = offers_for(text);
    ASSERT_EQ(to_text.size(), 1u);
    EXPECT_EQ(to_text[0].format, transfer_zstd);
    expect_gives(to_text[0], nullptr, text);
    EXPECT_NE(result.out.find("Patch from earlier 'payload.txt' to 'payload.txt': "), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(", not kept: no smaller than the compressed copy ("), std::string::npos)
        << result.out;
    // Among the 4 files, only payload.txt's copy is worth keeping.
    EXPECT_NE(result.out.find("Compressed copies of 1 of 4 files: "), std::string::npos) << result.out;
}

TEST_F(PublishTransfers, WithoutPatchesTheManifestIsUnchangedAndOnlyCopiesAreOffered) {
    // Long runs of one byte make the compressed copy of the second image worth offering.
    const std::string one = image(std::string(50000, 'a'));
    const std::string two = image(std::string(50000, 'b'));
    add("tessar_v3_client_0001", one);
    ASSERT_EQ(publish().exit_status, 0);
    add("tessar_v3_client_0002", two);
    process_result result = publish();
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string manifest = read_file(published("manifest_linux32_executables.txt.gz"));
    EXPECT_EQ(result.out.find("Patch from"), std::string::npos) << result.out;
    for (const transfer_offer& offer : offers()) {
        EXPECT_EQ(offer.format, transfer_zstd) << offer.name;
    }
    EXPECT_EQ(offers_for(two).size(), 1u);
    // Without the patches option, no image history is written.
    EXPECT_FALSE(file_exists(output() + "/.varnholt-publish")) << "no image history without --patches";

    // The same files published into a fresh directory with --patches: the same manifest, byte for byte.
    remove_tree(output());
    ASSERT_EQ(publish({"--patches"}).exit_status, 0);
    EXPECT_TRUE(read_file(published("manifest_linux32_executables.txt.gz")) == manifest);
}

TEST_F(PublishTransfers, IndexSignatureHoldsWithTheManifestsRelease) {
    std::string key = dir_.file("key.pem");
    process_result made = run_process({test_binary_directory() + "/varnholt-publish", "--keygen", key});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    update_key_set keys;
    bounded_string why;
    // The printed public keys end in a newline, which is dropped before parsing.
    ASSERT_EQ(parse_update_keys(made.out.substr(0, made.out.size() - 1).c_str(), keys, why), 1);
    add("tessar_v3_client_0001", image(std::string(50000, 'a')));
    ASSERT_EQ(publish({"--key", key, "--patches"}).exit_status, 0);

    auto check = [&](const std::string& name, release_signature& fields) {
        std::string text = read_file(published(name));
        bounded_string detail;
        EXPECT_EQ(check_release_signature(text.data(), static_cast<int32_t>(text.size()), keys, time(nullptr),
                                          0, fields, detail),
                  release_signature_valid)
            << name << ": " << detail.c_str();
    };
    release_signature manifest;
    release_signature index;
    check("manifest_linux32_executables.txt.gz.sig", manifest);
    check(index_name + ".sig", index);
    // The index signature shares its release and expiry with the manifest's, and its hash and
    // length fields cover the index file.
    EXPECT_EQ(index.release, manifest.release);
    EXPECT_EQ(index.expires, manifest.expires);
    EXPECT_EQ(index.manifest_sha256, sha256_hex(read_file(published(index_name))));
    EXPECT_EQ(index.manifest_length, static_cast<int64_t>(read_file(published(index_name)).size()));
}

TEST_F(PublishTransfers, KeptImageThatChangedIsNoBase) {
    const std::string one = image(noise(60000, 8));
    const std::string two = image(changed(noise(60000, 8), 5));
    add("tessar_v3_client_0001", one);
    ASSERT_EQ(publish({"--patches"}).exit_status, 0);
    std::string kept = output() + "/.varnholt-publish/bases/" + sha256_hex(one);
    ASSERT_EQ(read_file(kept), one);
    ASSERT_EQ(unlink(kept.c_str()), 0);  // a hard link to the published file: replaced, not written into
    // Different bytes at the kept path make its hash stop matching the image it is named after.
    write_file(kept, changed(one, 3));

    add("tessar_v3_client_0002", two);
    process_result result = publish({"--patches"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // The only output on standard error is the warning about the changed kept base.
    EXPECT_EQ(result.err, "varnholt-publish: warning: the kept bytes of 'tessar_v3_client_0001' in '" + kept +
                              "' are not that image any more: no patch from it\n");
    // The new image's only base is rejected, and its noise body does not compress, so nothing
    // gives it.
    EXPECT_TRUE(offers_for(two).empty());
}
