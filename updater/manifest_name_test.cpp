/*
 * Tests check_manifest_name and is_safe_manifest_name on names that could leave the destination
 * directory, overwrite the launcher's own files or break a log line. It also checks that every
 * launcher file kept under the executables directory is refused, both as a whole name and as any
 * component. Further tests confirm that the line-length limit counts the hash and size fields, and
 * that the printable form of a name replaces its control bytes. The hash and size passed stay
 * fixed, so only the name decides each verdict.
 */
#include "updater/manifest_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/launcher_files.h"

namespace {

// A 20-character hash used by every call here. Its length is part of the line-length sum in
// LineLengthCountsHashAndSizeField.
const char hash20[] = "0123456789abcdef0123";

// One row of the verdict table: a name and the verdict expected for it.
struct name_case {
    std::string name;
    manifest_name_verdict verdict;
};

}  // namespace

TEST(ManifestName, VerdictsForNamesThatCouldEscapeOrClobber) {
    // Only whole components equal to ".." or "." are refused, so "..." and "..x/y.." pass.
    // Backslash splits components just as slash does. A leading slash or a doubled slash is
    // allowed. Reserved names are refused at any depth and with a suffix such as ".4242-0.new",
    // but "download_resume.txt2" and "lock.tmp2" are not reserved. "lock.tmp/../x" shows that a
    // '..' component is reported ahead of a reserved one.
    const name_case cases[] = {
        {"tessar_v3_10", manifest_name_safe},
        {"sub/dir/client with spaces ", manifest_name_safe},
        {"/rooted", manifest_name_safe},  // destination + "/" + "/rooted" stays inside
        {"...", manifest_name_safe},
        {"..x/y..", manifest_name_safe},
        {"caf\xc3\xa9", manifest_name_safe},
        {"a//b", manifest_name_safe},
        {"update_manifest.lst~", manifest_name_safe},
        {"", manifest_name_empty},
        {" x", manifest_name_leading_blank},
        {"..", manifest_name_parent_component},
        {"../x", manifest_name_parent_component},
        {"a/../../x", manifest_name_parent_component},
        {"a/..", manifest_name_parent_component},
        {"..\\x", manifest_name_parent_component},
        {"a\\..\\..\\x", manifest_name_parent_component},
        {"/..", manifest_name_parent_component},
        {".", manifest_name_dot_component},
        {"./x", manifest_name_dot_component},
        {"a/./b", manifest_name_dot_component},
        {"a\\.", manifest_name_dot_component},
        {"x\r", manifest_name_control_byte},
        {"x\ty", manifest_name_control_byte},
        {"x\ny", manifest_name_control_byte},
        {"\x1b[2J", manifest_name_control_byte},
        {"del\x7f", manifest_name_control_byte},
        {"update_manifest.lst", manifest_name_reserved},
        {"/update_manifest.lst", manifest_name_reserved},
        {"//lock.tmp", manifest_name_reserved},
        {"lock.tmp", manifest_name_reserved},
        {"download.tmp", manifest_name_reserved},
        {"xx-rw-test.qqq", manifest_name_reserved},
        {"accepted_release.txt", manifest_name_reserved},
        {"accepted_release.txt.4242-0.new", manifest_name_reserved},
        {"update_manifest.lst.4242-0.new", manifest_name_reserved},
        {"download_resume.txt", manifest_name_reserved},
        {"/download_resume.txt.4242-0.new", manifest_name_reserved},
        {"download_resume.txt2", manifest_name_safe},
        // Not as a directory either, nor below one: installed, a directory of that name would stand
        // where the launcher writes its own file ever after.
        {"download_resume.txt/x", manifest_name_reserved},
        {"xx-rw-test.qqq/x", manifest_name_reserved},
        {"sub/lock.tmp", manifest_name_reserved},
        {"sub\\download.tmp", manifest_name_reserved},
        {"a/update_manifest.lst.4242-0.new/b", manifest_name_reserved},
        {"sub/xx-rw-test.qqq", manifest_name_reserved},
        {"sub/lock.tmp2/x", manifest_name_safe},
        {"lock.tmp/../x", manifest_name_parent_component},
    };
    for (const name_case& c : cases) {
        // The name is streamed in quotes so a failing row shows which name it was, including
        // trailing blanks.
        EXPECT_EQ(check_manifest_name(c.name.c_str(), hash20, 5), c.verdict) << "'" << c.name << "'";
        // is_safe_manifest_name gives 1 exactly when the verdict is manifest_name_safe, and 0 for
        // every refusal.
        EXPECT_EQ(is_safe_manifest_name(c.name.c_str(), hash20, 5), c.verdict == manifest_name_safe ? 1 : 0);
    }
    // A null name gets the same verdict as an empty one.
    EXPECT_EQ(check_manifest_name(nullptr, hash20, 5), manifest_name_empty);
    EXPECT_STREQ(manifest_name_verdict_text(manifest_name_parent_component), "it has a '..' component");
}

// The reserved names come from the list of the launcher's files: every file it keeps in the
// executables directory is refused, as a name and as any component of one.
TEST(ManifestName, EveryFileOfTheExecutablesDirectoryIsReserved) {
    // Walks every launcher_file value from 0 up to launcher_file_count.
    for (int i = 0; i < launcher_file_count; ++i) {
        const auto file = static_cast<launcher_file>(i);
        bounded_string path;
        append_launcher_file_path(path, "c", file);
        // Builds each file's path under the destination "c" and keeps only those directly or
        // deeper under "c/executables/", which is 14 bytes.
        if (strncmp(path.c_str(), "c/executables/", 14) != 0) {
            continue;
        }
        const std::string name = launcher_file_name(file);
        // Each name is checked bare, below a directory, and as a directory with something below
        // it.
        for (const std::string& record : {name, "sub/" + name, name + "/x"}) {
            EXPECT_EQ(check_manifest_name(record.c_str(), hash20, 5), manifest_name_reserved) << record;
        }
    }
}

TEST(ManifestName, LineLengthCountsHashAndSizeField) {
    // "<hash> <size, at least ten wide> <name>" may be 1022 bytes long.
    std::string fits(1022 - 20 - 1 - 10 - 1, 'n');
    EXPECT_EQ(check_manifest_name(fits.c_str(), hash20, 5), manifest_name_safe);
    EXPECT_EQ(check_manifest_name((fits + "n").c_str(), hash20, 5), manifest_name_line_too_long);
    // The smallest int32_t prints as "-2147483648", which is 11 characters. The size field grows
    // by one and the 990-byte name no longer fits.
    EXPECT_EQ(check_manifest_name(fits.c_str(), hash20, -2147483647 - 1),
              manifest_name_line_too_long);  // 11 wide
    // A 19-character hash frees one byte, so the 990-byte name still fits.
    EXPECT_EQ(check_manifest_name(fits.c_str(), "0123456789abcdef012", 5), manifest_name_safe);
    // With no hash, the name may also take the 20 bytes the hash would have used: 1010 bytes fit.
    EXPECT_EQ(check_manifest_name((fits + std::string(20, 'n')).c_str(), nullptr, 5), manifest_name_safe);
}

TEST(ManifestName, PrintableFormReplacesControlBytes) {
    bounded_string text("'");
    // CR, LF, ESC and DEL each become '.', while the UTF-8 bytes of an accented letter pass
    // through unchanged. The result is appended after the "'" already in the text.
    append_printable_manifest_name(text, "a\r\nb\x1b\x7f\xc3\xa9");
    EXPECT_STREQ(text.c_str(), "'a..b..\xc3\xa9");
}
