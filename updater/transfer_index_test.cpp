/*
 * Tests the transfer index from text and bytes alone, without a server. `parse_transfer_index`
 * reads lines of a format token, a target hash, a base hash or '-', a size, a transfer hash and a
 * name, and refuses the whole index over one damaged line. `parse_transfer_index_file` first takes
 * the bytes as one bounded gzip or zlib stream. `transfer_index_text` writes offers back as text
 * and refuses any offer the parser would refuse. `usable_offers` picks and orders the offers for
 * one target file.
 */
#include "updater/transfer_index.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// 'a', 'b' and 'c' are lowercase hex digits, so 64 of each pass as SHA-256 fields; the damaged
// cases show that uppercase, a 63-character field or a 'g' are refused.
const std::string target(64, 'a');
const std::string base(64, 'b');
const std::string transfer(64, 'c');

// The fields are joined by single spaces with the name last, so a name with a space in it, such as
// "transfers/a b", reads back whole.
std::string patch_line(const std::string& size, const std::string& name) {
    return "zstd-prefix " + target + " " + base + " " + size + " " + transfer + " " + name;
}

// Adding 16 to the window bits makes deflate write a gzip wrapper; a caller passing 15 gets a zlib
// wrapper, which shows the file reader takes either kind of stream.
std::string gzip(const std::string& text, int window_bits = 15 + 16) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is the most output one Z_FINISH call can write, so a single deflate call ends
    // the stream, and `out` is then cut to `total_out`.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

// The "bsdiff-2" line has an unknown format and is skipped without its fields being checked, as
// are the comment and the blank line, so only two offers come out. The last line is read even
// though no line feed ends it.
TEST(TransferIndex, ReadsBothFormatsAndSkipsCommentsBlanksAndUnknownFormats) {
    std::string text = "# comment\n\n" + patch_line("123", "transfers/a b") + "\n" +
                       "bsdiff-2 anything at all, fields of its own\n" + "zstd " + target + " - 7 " +
                       transfer + " tessar_v3_client_0002.zst";  // the last line without its line feed
    std::vector<transfer_offer> offers;
    bounded_string why;
    ASSERT_EQ(parse_transfer_index(text.data(), text.size(), offers, why), 1) << why.c_str();
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].format, transfer_zstd_prefix);
    EXPECT_EQ(offers[0].target_sha256, target);
    EXPECT_EQ(offers[0].base_sha256, base);
    EXPECT_EQ(offers[0].size, 123);
    EXPECT_EQ(offers[0].transfer_sha256, transfer);
    EXPECT_EQ(offers[0].name, "transfers/a b");
    EXPECT_EQ(offers[1].format, transfer_zstd);
    // A '-' in the base field is read as an empty base hash.
    EXPECT_STREQ(offers[1].base_sha256, "");
    EXPECT_EQ(offers[1].name, "tessar_v3_client_0002.zst");
}

TEST(TransferIndex, DamagedLineRefusesTheWholeIndex) {
    struct damaged_case {
        std::string line;
        const char* why;
    };
    const damaged_case cases[] = {
        {patch_line("0", "x"), "line 2: bad transfer size"},
        {patch_line("012", "x"), "line 2: bad transfer size"},
        {patch_line("2147483648", "x"), "line 2: bad transfer size"},
        {patch_line("+5", "x"), "line 2: bad transfer size"},
        {patch_line("5", ""), "line 2: it is empty"},
        {patch_line("5", "../escape"), "line 2: it has a '..' component"},
        {patch_line("5", "lock.tmp"), "line 2: it names one of the launcher's own files"},
        {patch_line("5", "x\r"), "line 2: it holds a control character"},
        {patch_line("5", std::string(1000, 'n')), "line 2: its manifest line would be too long"},
        {patch_line("5", std::string(1300, 'n')), "line 2: line too long"},
        {"zstd-prefix " + target + " - 5 " + transfer + " x", "line 2: bad base SHA-256"},
        {"zstd " + target + " " + base + " 5 " + transfer + " x",
         "line 2: a compressed copy has no base ('-')"},
        {"zstd " + target.substr(1) + " - 5 " + transfer + " x", "line 2: bad target SHA-256"},
        {"zstd " + std::string(64, 'A') + " - 5 " + transfer + " x", "line 2: bad target SHA-256"},
        {"zstd " + target + "  - 5 " + transfer + " x", "line 2: a compressed copy has no base ('-')"},
        {"zstd " + target + " - 5 " + transfer, "line 2: it is empty"},
        {"zstd " + target + " - 5 " + base.substr(0, 63) + "g x", "line 2: bad transfer SHA-256"},
        {" zstd " + target + " - 5 " + transfer + " x", "line 2: bad format token"},
        {"Zstd whatever", "line 2: bad format token"},
        {std::string("zs\0td", 5), "line 2: bad format token"},
        {"zstd " + target + " - 5 " + transfer + std::string(" x\0y", 4),
         "line 2: the name holds a NUL byte"},
    };
    for (const damaged_case& c : cases) {
        std::string text = patch_line("9", "fine") + "\n" + c.line + "\n";
        std::vector<transfer_offer> offers;
        bounded_string why;
        // Every case must both return 0 and leave `offers` empty, so a refused index never yields
        // part of its offers.
        EXPECT_EQ(parse_transfer_index(text.data(), text.size(), offers, why), 0) << c.line;
        EXPECT_TRUE(offers.empty()) << c.line;
        EXPECT_STREQ(why.c_str(), c.why) << c.line;
    }
}

// Exactly `transfer_index_max_lines` lines pass. A final "#" with no line feed after it still
// counts as one more line and is refused.
TEST(TransferIndex, LineCountIsBounded) {
    std::string text;
    for (int32_t i = 0; i < transfer_index_max_lines; ++i) {
        text += "#\n";
    }
    std::vector<transfer_offer> offers;
    bounded_string why;
    EXPECT_EQ(parse_transfer_index(text.data(), text.size(), offers, why), 1);
    text += "#";
    EXPECT_EQ(parse_transfer_index(text.data(), text.size(), offers, why), 0);
    EXPECT_STREQ(why.c_str(), "more lines than an index may have");
}

TEST(TransferIndex, WrittenTextReadsBackAndRefusesWhatWouldNot) {
    // Both offers use the largest allowed size, 2147483647, so the round trip covers the top of
    // the size range. Offer 1 keeps the default format and no base, so it is written as a
    // compressed copy.
    std::vector<transfer_offer> offers(2);
    for (transfer_offer& offer : offers) {
        snprintf(offer.target_sha256, sizeof offer.target_sha256, "%s", target.c_str());
        snprintf(offer.transfer_sha256, sizeof offer.transfer_sha256, "%s", transfer.c_str());
        offer.size = 2147483647;
    }
    offers[0].format = transfer_zstd_prefix;
    snprintf(offers[0].base_sha256, sizeof offers[0].base_sha256, "%s", base.c_str());
    offers[0].name = "transfers/x y";
    offers[1].name = "z.zst";
    std::string text;
    bounded_string why;
    ASSERT_EQ(transfer_index_text(offers, text, why), 1) << why.c_str();
    std::vector<transfer_offer> read;
    // The gzip output is the same on each call, so the two calls give the same data and size.
    ASSERT_EQ(parse_transfer_index_file(gzip(text).data(), gzip(text).size(), read, why), 1) << why.c_str();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "transfers/x y");
    EXPECT_EQ(read[0].base_sha256, base);
    EXPECT_EQ(read[1].size, 2147483647);
    EXPECT_EQ(parse_transfer_index_file(gzip(text, 15).data(), gzip(text, 15).size(), read, why), 1)
        << "a zlib stream";

    // A line feed in the name would start a second line that parses as an offer of its own, so the
    // writer refuses it. The reason prints the control byte as '.'.
    offers[1].name = "a\nzstd injected";
    EXPECT_EQ(transfer_index_text(offers, text, why), 0);
    EXPECT_STREQ(why.c_str(), "offer 'a.zstd injected': it holds a control character");
    offers[1].name = "ok";
    // The writer refuses a zero size, as the parser does.
    offers[1].size = 0;
    EXPECT_EQ(transfer_index_text(offers, text, why), 0);
    EXPECT_STREQ(why.c_str(), "offer 'ok': bad transfer size");
}

// The file must be exactly one whole stream: a stream cut short, a byte after it, bare text and
// empty input are all refused. A stream that inflates past `transfer_index_max_text_bytes`, or a
// file past `transfer_index_max_bytes`, is refused with its own reason.
TEST(TransferIndex, FileThatIsNotOneBoundedGzipStreamIsRefused) {
    std::string text = patch_line("5", "x") + "\n";
    std::string whole = gzip(text);
    struct file_case {
        std::string bytes;
        const char* why;
    };
    const file_case cases[] = {
        {whole.substr(0, whole.size() - 1), "not one whole gzip stream"},
        {whole + "x", "not one whole gzip stream"},
        {text, "not one whole gzip stream"},
        {"", "not one whole gzip stream"},
        {gzip(std::string(transfer_index_max_text_bytes + 1, '#')),
         "its text is larger than an index may be"},
        {std::string(transfer_index_max_bytes + 1, '\0'), "the file is larger than an index may be"},
    };
    for (const file_case& c : cases) {
        std::vector<transfer_offer> offers;
        bounded_string why;
        EXPECT_EQ(parse_transfer_index_file(c.bytes.data(), c.bytes.size(), offers, why), 0);
        EXPECT_STREQ(why.c_str(), c.why);
    }
}

// For a 1000-byte target, an offer is usable only when it is for that target, its base (if it has
// one) is held, and it is strictly smaller than 1000 bytes. Usable offers come cheapest first: 90,
// 200, then 500, and the repeated "copy" line yields one entry. The "not-held", "other-file" and
// 1000-byte offers are dropped.
TEST(TransferIndex, UsableOffersAreTheCheapestSmallerThanTheFileFromHeldBases) {
    const std::string other(64, 'e');
    auto line = [](const std::string& format, const std::string& to, const std::string& from, int size,
                   const std::string& name) {
        return format + " " + to + " " + from + " " + std::to_string(size) + " " + transfer + " " + name +
               "\n";
    };
    std::string text =
        line("zstd", target, "-", 500, "copy") +          // usable
        line("zstd-prefix", target, base, 90, "patch") +  // usable, the cheapest
        line("zstd-prefix", target, other, 10, "not-held") + line("zstd", other, "-", 5, "other-file") +
        line("zstd-prefix", target, base, 1000, "as-large-as-the-file") +
        line("zstd-prefix", target, base, 200, "second-patch") + line("zstd", target, "-", 500, "copy");
    std::vector<transfer_offer> offers;
    bounded_string why;
    ASSERT_EQ(parse_transfer_index(text.data(), text.size(), offers, why), 1) << why.c_str();
    std::vector<const transfer_offer*> usable =
        usable_offers(offers, target.c_str(), 1000, [](const char* hash) { return base == hash; });
    std::vector<std::string> names;
    for (const transfer_offer* offer : usable) {
        names.push_back(offer->name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"patch", "second-patch", "copy"}));
    // With every base held and a 90-byte file, the 90-byte patch is not strictly smaller, so only
    // the 10-byte offer remains.
    EXPECT_TRUE(usable_offers(offers, target.c_str(), 90, [](const char*) { return true; }).size() == 1u)
        << "of a 90-byte file, only the 10-byte patch (its base now held) is smaller";
}
