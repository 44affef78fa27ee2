// The transfer index text, one offer per line:
//
//   index    = *( line LF ) [ line ]        ; at most 100000 lines of at most 1400 bytes
//   line     = "" / "#" *byte / offer / other
//   offer    = format SP target SP base SP size SP transfer SP name
//   format   = "zstd-prefix" / "zstd"
//   other    = token [ SP *byte ]           ; a format this launcher does not know: skipped whole
//   token    = 1*32( %x61-7A / DIGIT / "-" )
//   target   = sha256                       ; of the published file the transfer gives
//   base     = sha256 / "-"                 ; "zstd-prefix": the base's SHA-256; "zstd": "-"
//   size     = 1*10DIGIT                    ; the transfer's bytes, 1 to 2147483647, no leading zero
//   transfer = sha256                       ; of the transfer as served
//   sha256   = 64( DIGIT / %x61-66 )        ; lowercase hexadecimal
//   name     = 1*byte                       ; the rest of the line: a safe manifest name (manifest_name.h)
//
// Fields are separated by exactly one space. Unknown format tokens are skipped so that a later
// publisher may offer other kinds of transfer to newer launchers; a malformed line of a known format
// refuses the whole index.
#include "updater/transfer_index.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "updater/manifest_name.h"

namespace {

constexpr size_t max_token_length = 32;
// zlib's window bits that accept a gzip or a zlib header.
constexpr int gzip_or_zlib_window_bits = 15 + 32;

const char no_base[] = "-";

struct format_spelling {
    const char* token;
    transfer_format format;
};

const format_spelling known_formats[] = {
    {"zstd-prefix", transfer_zstd_prefix},
    {"zstd", transfer_zstd},
};

bool is_token_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A cursor over one line that takes its space-separated fields.
struct field_reader {
    const char* at;
    const char* end;

    // The next field up to a space (consumed) or the end of the line; empty when there is none.
    std::string next() {
        const char* start = at;
        while (at < end && *at != ' ') {
            ++at;
        }
        std::string field(start, static_cast<size_t>(at - start));
        if (at < end) {
            ++at;
        }
        return field;
    }
};

bool is_sha256(const std::string& field) {
    if (field.size() != sha256_hex_length) {
        return false;
    }
    for (char c : field) {
        if (!is_lower_hex(c)) {
            return false;
        }
    }
    return true;
}

// 1 to INT32_MAX in decimal digits without a sign or a leading zero.
bool parse_size(const std::string& field, int32_t& size) {
    if (field.empty() || field.size() > 10 || field[0] == '0') {
        return false;
    }
    int64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX) {
        return false;
    }
    size = static_cast<int32_t>(value);
    return true;
}

const format_spelling* known_format(const std::string& token) {
    for (const format_spelling& spelling : known_formats) {
        if (token == spelling.token) {
            return &spelling;
        }
    }
    return nullptr;
}

// Why an offer line of a known format is wrong, or null when `offer` holds it.
const char* read_offer(field_reader& fields, transfer_format format, transfer_offer& offer) {
    offer.format = format;
    std::string target = fields.next();
    std::string base = fields.next();
    std::string size = fields.next();
    std::string transfer = fields.next();
    if (!is_sha256(target)) {
        return "bad target SHA-256";
    }
    bool wants_base = format == transfer_zstd_prefix;
    if (wants_base ? !is_sha256(base) : base != no_base) {
        return wants_base ? "bad base SHA-256" : "a compressed copy has no base ('-')";
    }
    if (!parse_size(size, offer.size)) {
        return "bad transfer size";
    }
    if (!is_sha256(transfer)) {
        return "bad transfer SHA-256";
    }
    offer.name.assign(fields.at, static_cast<size_t>(fields.end - fields.at));
    if (offer.name.find('\0') != std::string::npos) {
        return "the name holds a NUL byte";
    }
    manifest_name_verdict verdict = check_manifest_name(offer.name.c_str(), transfer.c_str(), offer.size);
    if (verdict != manifest_name_safe) {
        return manifest_name_verdict_text(verdict);
    }
    memcpy(offer.target_sha256, target.c_str(), sha256_hex_length + 1);
    memcpy(offer.base_sha256, wants_base ? base.c_str() : "", wants_base ? sha256_hex_length + 1 : 1);
    memcpy(offer.transfer_sha256, transfer.c_str(), sha256_hex_length + 1);
    return nullptr;
}

// Why the line is wrong, or null; `offers` gets the offer it holds, if any.
const char* read_line(const char* line, const char* end, std::vector<transfer_offer>& offers) {
    if (line == end || *line == '#') {
        return nullptr;
    }
    field_reader fields{line, end};
    std::string token = fields.next();
    if (token.empty() || token.size() > max_token_length) {
        return "bad format token";
    }
    for (char c : token) {
        if (!is_token_byte(c)) {
            return "bad format token";
        }
    }
    const format_spelling* known = known_format(token);
    if (known == nullptr) {
        return nullptr;
    }
    transfer_offer offer;
    const char* problem = read_offer(fields, known->format, offer);
    if (problem == nullptr) {
        offers.push_back(std::move(offer));
    }
    return problem;
}

int refuse(std::vector<transfer_offer>& offers, bounded_string& why, int32_t line_number,
           const char* problem) {
    offers.clear();
    why.clear();
    if (line_number > 0) {
        why.append_printf("line %d: ", line_number);
    }
    why.append(problem);
    return 0;
}

}  // namespace

std::vector<const transfer_offer*> usable_offers(const std::vector<transfer_offer>& offers,
                                                 const char* target_sha256, int64_t target_size,
                                                 const std::function<bool(const char* base_sha256)>& holds) {
    std::vector<const transfer_offer*> usable;
    for (const transfer_offer& offer : offers) {
        bool usable_base = offer.format == transfer_zstd || holds(offer.base_sha256);
        bool duplicate = std::any_of(usable.begin(), usable.end(), [&](const transfer_offer* taken) {
            return taken->name == offer.name && taken->format == offer.format;
        });
        if (strcmp(offer.target_sha256, target_sha256) == 0 && offer.size < target_size && usable_base &&
            !duplicate) {
            usable.push_back(&offer);
        }
    }
    // Stable: among offers of one size the index's order stands.
    std::stable_sort(usable.begin(), usable.end(),
                     [](const transfer_offer* a, const transfer_offer* b) { return a->size < b->size; });
    return usable;
}

const char* transfer_format_token(transfer_format format) {
    for (const format_spelling& spelling : known_formats) {
        if (spelling.format == format) {
            return spelling.token;
        }
    }
    return "?";
}

int parse_transfer_index(const char* text, size_t length, std::vector<transfer_offer>& offers,
                         bounded_string& why) {
    offers.clear();
    const char* end = text + length;
    int32_t line_number = 0;
    for (const char* line = text; line < end;) {
        const char* line_end = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (line_end == nullptr) {
            line_end = end;
        }
        if (++line_number > transfer_index_max_lines) {
            return refuse(offers, why, 0, "more lines than an index may have");
        }
        if (line_end - line > transfer_index_max_line_length) {
            return refuse(offers, why, line_number, "line too long");
        }
        const char* problem = read_line(line, line_end, offers);
        if (problem != nullptr) {
            return refuse(offers, why, line_number, problem);
        }
        line = line_end + 1;
    }
    return 1;
}

int parse_transfer_index_file(const char* bytes, size_t length, std::vector<transfer_offer>& offers,
                              bounded_string& why) {
    offers.clear();
    if (static_cast<int64_t>(length) > transfer_index_max_bytes) {
        return refuse(offers, why, 0, "the file is larger than an index may be");
    }
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, gzip_or_zlib_window_bits) != Z_OK) {
        return refuse(offers, why, 0, "cannot start inflating");
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    stream.avail_in = static_cast<uInt>(length);
    std::string text;
    int result = Z_OK;
    while (result == Z_OK && static_cast<int64_t>(text.size()) <= transfer_index_max_text_bytes) {
        char window[65536];
        stream.next_out = reinterpret_cast<Bytef*>(window);
        stream.avail_out = sizeof window;
        result = inflate(&stream, Z_NO_FLUSH);
        text.append(window, sizeof window - stream.avail_out);
    }
    bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (static_cast<int64_t>(text.size()) > transfer_index_max_text_bytes) {
        return refuse(offers, why, 0, "its text is larger than an index may be");
    }
    if (!whole) {
        return refuse(offers, why, 0, "not one whole gzip stream");
    }
    return parse_transfer_index(text.data(), text.size(), offers, why);
}

int transfer_index_text(const std::vector<transfer_offer>& offers, std::string& text, bounded_string& why) {
    text =
        "# Transfers published by varnholt-publish: format, target SHA-256, base SHA-256 or -, size, "
        "SHA-256, name\n";
    for (const transfer_offer& offer : offers) {
        bounded_string line;
        line.append_printf("%s %s %s %d %s %s", transfer_format_token(offer.format), offer.target_sha256,
                           offer.base_sha256[0] != '\0' ? offer.base_sha256 : no_base, offer.size,
                           offer.transfer_sha256, offer.name.c_str());
        std::vector<transfer_offer> read_back;
        const char* problem =
            line.is_cut() ? "line too long" : read_line(line.c_str(), line.c_str() + line.len, read_back);
        if (problem == nullptr && (line.len > transfer_index_max_line_length || read_back.size() != 1 ||
                                   read_back[0].name != offer.name)) {
            problem = "it does not read back as written";
        }
        if (problem != nullptr) {
            why.clear();
            why.append("offer '");
            append_printable_manifest_name(why, offer.name.c_str());
            why.append("': ");
            why.append(problem);
            return 0;
        }
        text += line.c_str();
        text += '\n';
    }
    return 1;
}
