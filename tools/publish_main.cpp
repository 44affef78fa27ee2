// varnholt-publish [--key KEYFILE [--expires DAYS]] [--patches [--patch-depth N]] [--level L] SOURCE_DIR
// OUTPUT_DIR, --keygen KEYFILE or --public-key KEYFILE: see usage_text.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/publish.h"
#include "tools/publish_signing.h"
#include "tools/publish_transfers.h"

namespace {

const char usage_text[] =
    "Usage: varnholt-publish [--key KEYFILE [--expires DAYS]] [--patches [--patch-depth N]] [--level L]\n"
    "                        SOURCE_DIR OUTPUT_DIR\n"
    "       varnholt-publish --keygen KEYFILE\n"
    "       varnholt-publish --public-key KEYFILE\n"
    "\n"
    "Publishes the client files in SOURCE_DIR for the launcher's update server: copies them to\n"
    "OUTPUT_DIR/downloads/tessar_v3/ and writes manifest_linux32_executables.txt.gz there, a gzip\n"
    "manifest with the SHA-256, size and name of each file, greatest name first. Serve OUTPUT_DIR as\n"
    "the document root on port 80.\n"
    "\n"
    "Files in subdirectories are published under their relative path (\"data/x.pak\"). Only regular\n"
    "files are published, hidden ones included; symbolic links are not followed and, like special\n"
    "files, are skipped with a message. Each file is copied to a temporary and renamed into place, the\n"
    "manifest last, so clients never see half a file or half a manifest. Files of an earlier\n"
    "publication that are no longer in SOURCE_DIR stay in OUTPUT_DIR, unlisted.\n"
    "\n"
    "A new installation fetches and starts only the first record without \"beta\" in its name and, in\n"
    "beta test mode, the first with it: each must be a program (an ELF executable or a '#!' script),\n"
    "or nothing is published.\n"
    "\n"
    "Signing, for launchers built with -DVARNHOLT_UPDATE_KEYS=...:\n"
    "  --keygen KEYFILE      write a new Ed25519 private key to KEYFILE (mode 0600, never over an\n"
    "                        existing file) and print its public key for VARNHOLT_UPDATE_KEYS\n"
    "  --public-key KEYFILE  print the public key of KEYFILE again\n"
    "  --key KEYFILE         also write manifest_linux32_executables.txt.gz.sig, the release signature:\n"
    "                        a release number above the last one published to OUTPUT_DIR or with\n"
    "                        KEYFILE (kept in KEYFILE.release), an expiry time and the manifest's\n"
    "                        SHA-256 and length, signed with KEYFILE (a PEM private key that only its\n"
    "                        owner may read)\n"
    "  --expires DAYS        how long the signature stays valid (default 30, at most 36500)\n"
    "\n"
    "Transfers, listed in transfer_index_linux32.txt.gz (signed too with --key) beside the manifest:\n"
    "a zstd-compressed copy of each file that compresses by 10% or more, under transfers/. And:\n"
    "  --patches             for each new or changed file, zstd patches from its previous content and,\n"
    "                        for the first plain and first beta record, from the client images\n"
    "                        published before it; a patch is kept when smaller than the compressed copy\n"
    "  --patch-depth N       how many earlier client images to patch from (default 2, 1 to 16)\n"
    "  --level L             zstd level of copies and patches (default 19, 1 to 22; higher is smaller\n"
    "                        and slower)\n"
    "\n"
    "Exit status: 0 published, 1 not published (see the messages), 2 usage error.\n"
    "Options: -h, --help  show this text.\n";

// Distinct from the 0 and 1 that publishing returns, so scripts can tell a bad command line from a
// failed publication.
constexpr int exit_usage = 2;

int usage_error(const char* problem) {
    // A null problem prints only the usage text, for callers that have already printed their own
    // message.
    if (problem != nullptr) {
        fprintf(stderr, "varnholt-publish: %s\n", problem);
    }
    fputs(usage_text, stderr);
    return exit_usage;
}

// A whole number from `low` to `high`.
bool parse_number(const char* text, int low, int high, int* number) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // Requiring a leading digit rejects "", "-5", "+5" and " 5", which strtol alone would accept.
    // The end check rejects "5x". An overflow gives LONG_MAX, which exceeds `high`. For example,
    // "030" parses as 30.
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || value < low || value > high) {
        return false;
    }
    *number = static_cast<int>(value);
    return true;
}

constexpr int max_transfer_level = 22;

int print_public_key(const char* key_path) {
    signing_key key = load_signing_key(key_path);
    // An empty public key line counts as failure and exits with status 1.
    std::string line = key ? signing_public_key(key.get()) : "";
    if (line.empty()) {
        return 1;
    }
    printf("%s\n", line.c_str());
    return 0;
}

int generate_key(const char* key_path) {
    std::string line;
    if (!generate_signing_key(key_path, line)) {
        return 1;
    }
    // The notice goes to standard error and only the public key line to standard output, so the
    // key can be captured by redirection.
    fprintf(stderr,
            "varnholt-publish: wrote a new private key to '%s'; keep it secret. Its public key follows:\n"
            "build launchers with -DVARNHOLT_UPDATE_KEYS=<that line>.\n",
            key_path);
    printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> operands;
    const char* keygen_path = nullptr;
    const char* public_key_path = nullptr;
    // Signing starts unsigned, with the default number of days that --expires may replace.
    publish_signing_options signing{nullptr, default_signature_days};
    bool expires_given = false;
    bool options_done = false;
    transfer_options transfers;
    bool depth_given = false;
    bool level_given = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" and anything after "--" are operands. Options are still recognized after
        // operands, so they may come in any order.
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            operands.push_back(arg);
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_done = true;
            continue;
        }
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            fputs(usage_text, stdout);
            return 0;
        }
        if (strcmp(arg, "--patches") == 0) {
            transfers.patches = true;
            continue;
        }
        // The three options that take a path share one branch through a pointer to the variable
        // they fill.
        const char** value = strcmp(arg, "--key") == 0          ? &signing.key_path
                             : strcmp(arg, "--keygen") == 0     ? &keygen_path
                             : strcmp(arg, "--public-key") == 0 ? &public_key_path
                                                                : nullptr;
        bool expires = strcmp(arg, "--expires") == 0;
        bool depth = strcmp(arg, "--patch-depth") == 0;
        bool level = strcmp(arg, "--level") == 0;
        if (value == nullptr && !expires && !depth && !level) {
            fprintf(stderr, "varnholt-publish: unknown option '%s'\n", arg);
            return usage_error(nullptr);
        }
        if (i + 1 == argc) {
            fprintf(stderr, "varnholt-publish: option '%s' needs a value\n", arg);
            return usage_error(nullptr);
        }
        // The value is consumed even if it starts with '-', so "--key --patches" takes "--patches"
        // as the key path.
        const char* given = argv[++i];
        if (expires) {
            if (!parse_number(given, 1, max_signature_days, &signing.days)) {
                return usage_error("--expires takes a number of days from 1 to 36500");
            }
            expires_given = true;
        } else if (depth) {
            if (!parse_number(given, 1, max_patch_depth, &transfers.depth)) {
                return usage_error("--patch-depth takes a number of images from 1 to 16");
            }
            depth_given = true;
        } else if (level) {
            if (!parse_number(given, 1, max_transfer_level, &transfers.level)) {
                return usage_error("--level takes a zstd level from 1 to 22");
            }
            level_given = true;
        } else {
            *value = given;
        }
    }
    // Key generation and printing a public key stand alone: any publishing option, operand, or
    // both key options together is a usage error.
    if (keygen_path != nullptr || public_key_path != nullptr) {
        if (!operands.empty() || signing.key_path != nullptr || expires_given || transfers.patches ||
            depth_given || level_given || (keygen_path != nullptr && public_key_path != nullptr)) {
            return usage_error("--keygen and --public-key take a key file and nothing else");
        }
        return keygen_path != nullptr ? generate_key(keygen_path) : print_public_key(public_key_path);
    }
    // Dependencies are checked after the whole loop, so "--expires 7 --key k" is accepted just as
    // "--key k --expires 7" is.
    if (expires_given && signing.key_path == nullptr) {
        return usage_error("--expires needs --key");
    }
    if (depth_given && !transfers.patches) {
        return usage_error("--patch-depth needs --patches");
    }
    if (operands.size() != 2) {
        // With no operands at all, only the usage text is shown.
        return usage_error(operands.empty() ? nullptr
                                            : "needs exactly two arguments, SOURCE_DIR and OUTPUT_DIR");
    }
    // The web server reads what is published as another user, whatever the operator's own umask.
    umask(022);
    return publish_client_files(operands[0], operands[1], signing, transfers);
}
