// varnholt-publish's keys and release signatures, as a real process; every signature it writes is read
// back with the launcher's own check.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "testing/digest.h"
#include "testing/process.h"
#include "testing/temp_directory.h"
#include "updater/release_signature.h"

namespace {

const std::string publication = "/downloads/tessar_v3/";
const std::string manifest_name = "manifest_linux32_executables.txt.gz";
const std::string signature_name = manifest_name + ".sig";

process_result run_publisher(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{test_binary_directory() + "/varnholt-publish"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_process(argv);
}

int mode_of(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// The public key as the launcher carries it, from a key line the publisher printed.
update_key_set keys_from(const std::string& lines) {
    update_key_set keys;
    bounded_string why;
    std::string list = lines;
    while (!list.empty() && list.back() == '\n') {
        list.pop_back();
    }
    EXPECT_EQ(parse_update_keys(list.c_str(), keys, why), 1) << why.c_str() << ": " << lines;
    return keys;
}

struct checked_signature {
    release_signature_verdict verdict;
    release_signature fields;
    std::string detail;
};

checked_signature check(const std::string& text, const update_key_set& keys) {
    checked_signature c;
    bounded_string detail;
    c.verdict = check_release_signature(text.data(), static_cast<int32_t>(text.size()), keys, time(nullptr),
                                        0, c.fields, detail);
    c.detail = detail.c_str();
    return c;
}

class PublishSigned : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(source().c_str(), 0755), 0);
        write_file(source() + "/tessar_v3_client_0001", "#!/bin/sh\nexit 0\n", 0755);
        process_result made = run_publisher({"--keygen", key()});
        ASSERT_EQ(made.exit_status, 0) << made.err;
        public_key_line = made.out;
    }

    std::string source() const { return dir_.file("source"); }
    std::string output() const { return dir_.file("output"); }
    std::string key() const { return dir_.file("key.pem"); }
    std::string published(const std::string& name) const { return output() + publication + name; }
    process_result publish(std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"--key", key()});
        options.push_back(source());
        options.push_back(output());
        return run_publisher(options);
    }

    temp_directory dir_;
    std::string public_key_line;
};

TEST_F(PublishSigned, KeygenWritesAPrivateKeyOnceAndPrintsItsPublicKey) {
    EXPECT_EQ(mode_of(key()), 0600);
    std::string pem = read_file(key());
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS#8 PEM:\n" << pem;
    update_key_set keys = keys_from(public_key_line);
    ASSERT_EQ(keys.count, 1);

    // The printed line is the key's own public key, and --public-key prints it again.
    FILE* file = fopen(key().c_str(), "r");
    ASSERT_NE(file, nullptr);
    EVP_PKEY* private_key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    ASSERT_NE(private_key, nullptr);
    unsigned char raw[update_key_bytes];
    size_t length = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(private_key, raw, &length), 1);
    EVP_PKEY_free(private_key);
    EXPECT_EQ(memcmp(raw, keys.keys[0].raw, sizeof raw), 0);
    process_result again = run_publisher({"--public-key", key()});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, public_key_line);

    process_result twice = run_publisher({"--keygen", key()});
    EXPECT_EQ(twice.exit_status, 1);
    EXPECT_EQ(twice.out, "");
    EXPECT_EQ(twice.err, "varnholt-publish: cannot create key file '" + key() +
                             "': it already exists (a key is never overwritten)\n");
    EXPECT_EQ(read_file(key()), pem);

    process_result nowhere = run_publisher({"--keygen", dir_.file("missing/key.pem")});
    EXPECT_EQ(nowhere.exit_status, 1);
    EXPECT_NE(nowhere.err.find("No such file or directory"), std::string::npos) << nowhere.err;
}

TEST_F(PublishSigned, SignatureVouchesForTheManifestAndReleasesGrow) {
    process_result first = publish();
    ASSERT_EQ(first.exit_status, 0) << first.err;
    update_key_set keys = keys_from(public_key_line);
    checked_signature one = check(read_file(published(signature_name)), keys);
    ASSERT_EQ(one.verdict, release_signature_valid) << one.detail;
    std::string manifest = read_file(published(manifest_name));
    EXPECT_EQ(one.fields.manifest_sha256, sha256_hex(manifest));
    EXPECT_EQ(one.fields.manifest_length, static_cast<int64_t>(manifest.size()));
    EXPECT_STREQ(one.fields.key_id, keys.keys[0].id);
    int64_t now = time(nullptr);
    EXPECT_GE(one.fields.release, now - 600) << "a release is at least the time of publishing";
    EXPECT_LE(one.fields.release, now);
    EXPECT_GE(one.fields.expires, now + 30 * 86400 - 600) << "30 days by default";
    EXPECT_LE(one.fields.expires, now + 30 * 86400);
    bounded_string expires;
    format_utc_time(one.fields.expires, expires);
    EXPECT_NE(first.out.find("Signed release " + std::to_string(one.fields.release) + " with key " +
                             keys.keys[0].id + ", valid until " + expires.c_str() + "\n"),
              std::string::npos)
        << first.out;

    // Published again at once, in the same second: the release still grows, the expiry follows --expires.
    write_file(source() + "/tessar_v3_client_0002", "#!/bin/sh\nexit 2\n", 0755);
    process_result second = publish({"--expires", "2"});
    ASSERT_EQ(second.exit_status, 0) << second.err;
    checked_signature two = check(read_file(published(signature_name)), keys);
    ASSERT_EQ(two.verdict, release_signature_valid) << two.detail;
    EXPECT_GT(two.fields.release, one.fields.release);
    EXPECT_LE(two.fields.expires, time(nullptr) + 2 * 86400);
    EXPECT_GE(two.fields.expires, now + 2 * 86400 - 600);
    EXPECT_EQ(two.fields.manifest_sha256, sha256_hex(read_file(published(manifest_name))));
    EXPECT_NE(two.fields.manifest_sha256, one.fields.manifest_sha256);
}

// Several publications within a second push an output's release ahead of the clock; a publication with
// the same key into a fresh output must still follow them, or every launcher refuses it as a rollback.
TEST_F(PublishSigned, ReleasesBySameKeyGrowAcrossOutputDirectories) {
    ASSERT_EQ(publish().exit_status, 0);
    update_key_set keys = keys_from(public_key_line);
    // The output's signature as a burst of publications leaves it: a release far ahead of the clock.
    FILE* file = fopen(key().c_str(), "r");
    ASSERT_NE(file, nullptr);
    EVP_PKEY* private_key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    ASSERT_NE(private_key, nullptr);
    std::string manifest = read_file(published(manifest_name));
    release_signature ahead;
    ahead.release = time(nullptr) + 1000;
    ahead.expires = time(nullptr) + 86400;
    bounded_string text;
    ASSERT_EQ(sign_release_signature(private_key, manifest.data(), manifest.size(), ahead, text), 1);
    EVP_PKEY_free(private_key);
    write_file(published(signature_name), text.c_str());
    ASSERT_EQ(publish().exit_status, 0);
    checked_signature last = check(read_file(published(signature_name)), keys);
    ASSERT_EQ(last.verdict, release_signature_valid) << last.detail;
    EXPECT_EQ(last.fields.release, ahead.release + 1);

    std::string fresh = dir_.file("fresh-output");
    process_result elsewhere = run_publisher({"--key", key(), source(), fresh});
    ASSERT_EQ(elsewhere.exit_status, 0) << elsewhere.err;
    checked_signature next = check(read_file(fresh + publication + signature_name), keys);
    ASSERT_EQ(next.verdict, release_signature_valid) << next.detail;
    EXPECT_GT(next.fields.release, last.fields.release) << "a fresh output must not go back";

    // The record beside the key is what carries the release over; a damaged one publishes nothing.
    write_file(key() + ".release", "12x\n", 0600);
    process_result damaged = publish();
    EXPECT_EQ(damaged.exit_status, 1);
    EXPECT_EQ(damaged.err, "varnholt-publish: cannot read the last release signed with this key: '" + key() +
                               ".release' is not one number; put the highest release published with the key "
                               "in it\nvarnholt-publish: nothing was published\n");
}

// A key made by `openssl genpkey -algorithm ed25519` serves as well as one of --keygen.
TEST_F(PublishSigned, KeyFromOpensslGenpkeyIsAccepted) {
    std::string other = dir_.file("openssl.pem");
    process_result made =
        run_process({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", other});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    ASSERT_EQ(chmod(other.c_str(), 0600), 0);
    process_result printed = run_publisher({"--public-key", other});
    ASSERT_EQ(printed.exit_status, 0) << printed.err;
    process_result result = run_publisher({"--key", other, source(), output()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(check(read_file(published(signature_name)), keys_from(printed.out)).verdict,
              release_signature_valid);
}

// Nothing is published, and an earlier publication stays as it was, when signing cannot be done right.
TEST_F(PublishSigned, UnusableKeysAndDamagedSignaturesPublishNothing) {
    ASSERT_EQ(publish().exit_status, 0);
    const std::string manifest = read_file(published(manifest_name));
    const std::string signature = read_file(published(signature_name));
    write_file(source() + "/tessar_v3_client_0002", "#!/bin/sh\nexit 2\n", 0755);

    std::string rsa = dir_.file("rsa.pem");
    EVP_PKEY* rsa_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    ASSERT_NE(rsa_key, nullptr);
    FILE* file = fopen(rsa.c_str(), "w");
    ASSERT_NE(file, nullptr);
    PEM_write_PrivateKey(file, rsa_key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(file);
    EVP_PKEY_free(rsa_key);
    ASSERT_EQ(chmod(rsa.c_str(), 0600), 0);
    std::string encrypted = dir_.file("encrypted.pem");
    ASSERT_EQ(run_process({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-aes-128-cbc", "-pass",
                           "pass:secret", "-out", encrypted})
                  .exit_status,
              0);
    ASSERT_EQ(chmod(encrypted.c_str(), 0600), 0);
    std::string not_a_key = dir_.file("not-a-key.pem");
    write_file(not_a_key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600);

    struct refusal {
        const char* name;
        std::string key;
        int mode;               // given to the key file first; 0: as it is
        std::string signature;  // the earlier signature file
        std::string message;
    } refusals[] = {
        {"readable by the group", key(), 0640, signature,
         "key file '" + key() + "' is open to other users (mode 0640): make it private with chmod 600"},
        {"readable by others", key(), 0604, signature,
         "key file '" + key() + "' is open to other users (mode 0604): make it private with chmod 600"},
        {"no such key file", dir_.file("missing.pem"), 0, signature,
         "cannot read key file '" + dir_.file("missing.pem") + "': No such file or directory"},
        {"an RSA key", rsa, 0, signature, "key file '" + rsa + "' does not hold an Ed25519 key"},
        {"a key with a passphrase", encrypted, 0, signature,
         "cannot read key file '" + encrypted + "': it is not an unencrypted PEM private key"},
        {"not a key", not_a_key, 0, signature,
         "cannot read key file '" + not_a_key + "': it is not an unencrypted PEM private key"},
        {"a damaged earlier signature", key(), 0600, "release 12\n",
         "cannot read the release of the earlier publication: the release signature is malformed (line 1 is "
         "not 'varnholt-release-signature 1'); remove '" +
             published(signature_name) + "' to publish again"},
    };
    for (const refusal& r : refusals) {
        if (r.mode != 0) {
            ASSERT_EQ(chmod(r.key.c_str(), static_cast<mode_t>(r.mode)), 0);
        }
        write_file(published(signature_name), r.signature);
        process_result result = run_publisher({"--key", r.key, source(), output()});
        EXPECT_EQ(result.exit_status, 1) << r.name;
        EXPECT_EQ(result.out, "") << r.name;
        EXPECT_EQ(result.err,
                  "varnholt-publish: " + r.message + "\nvarnholt-publish: nothing was published\n")
            << r.name;
        EXPECT_EQ(read_file(published(manifest_name)), manifest) << r.name;
        EXPECT_FALSE(file_exists(published("tessar_v3_client_0002"))) << r.name;
    }
    ASSERT_EQ(chmod(key().c_str(), 0600), 0);
}

TEST_F(PublishSigned, UnsignedPublicationWarnsOfTheSignatureItLeavesBehind) {
    ASSERT_EQ(publish().exit_status, 0);
    const std::string signature = read_file(published(signature_name));
    write_file(source() + "/tessar_v3_client_0002", "#!/bin/sh\nexit 2\n", 0755);
    process_result result = run_publisher({source(), output()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "varnholt-publish: warning: '" + published(signature_name) +
                              "' is the signature of an earlier publication and does not match this one: "
                              "launchers built with keys refuse this publication until it is published with "
                              "--key\n");
    EXPECT_EQ(result.out.find("Signed release"), std::string::npos) << result.out;
    EXPECT_EQ(read_file(published(signature_name)), signature);
}

TEST(PublishSigningUsage, OptionsThatDoNotGoTogether) {
    struct usage {
        std::vector<std::string> arguments;
        std::string message;
    } usages[] = {
        {{"--expires", "3", "/tmp/a", "/tmp/b"}, "--expires needs --key"},
        {{"--key", "/tmp/k", "--expires", "0", "/tmp/a", "/tmp/b"},
         "--expires takes a number of days from 1 to 36500"},
        {{"--key", "/tmp/k", "--expires", "36501", "/tmp/a", "/tmp/b"},
         "--expires takes a number of days from 1 to 36500"},
        {{"--key", "/tmp/k", "--expires", "3x", "/tmp/a", "/tmp/b"},
         "--expires takes a number of days from 1 to 36500"},
        {{"--keygen", "/tmp/k", "/tmp/a"}, "--keygen and --public-key take a key file and nothing else"},
        {{"--keygen", "/tmp/k", "--key", "/tmp/j"},
         "--keygen and --public-key take a key file and nothing else"},
        {{"--public-key", "/tmp/k", "--keygen", "/tmp/j"},
         "--keygen and --public-key take a key file and nothing else"},
        {{"/tmp/a", "/tmp/b", "--key"}, "option '--key' needs a value"},
    };
    for (const usage& u : usages) {
        process_result result = run_publisher(u.arguments);
        EXPECT_EQ(result.exit_status, 2) << u.message;
        EXPECT_EQ(result.err.rfind("varnholt-publish: " + u.message + "\nUsage: ", 0), 0u) << result.err;
        EXPECT_FALSE(file_exists("/tmp/k"));
    }
}

}  // namespace
