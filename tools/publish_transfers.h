// The transfers a publication offers besides its files (updater/transfer_index.h): for each published
// file a zstd-compressed copy when that is at least 10% smaller, and with --patches, for each new or
// changed file, zstd patches from what players may hold in its place: the file's previous content and,
// for a leading client image, the images published before it (publish_images.h). A patch is kept only
// when it is smaller than the compressed copy, and every transfer is decoded again with the launcher's
// decoder and its result compared by SHA-256 before it is listed.
//
// Transfers are named by what they give and from what, under transfers/ below the download root:
// "transfers/<target SHA-256>.zst" and "transfers/<target SHA-256>-<base SHA-256>.zst". Offers of the
// earlier index whose file is still published stay listed, so a patch made once is served as long as
// its target is; their transfer files are checked (size and SHA-256) before they are listed again.
#pragma once

#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/publish_images.h"
#include "tools/publish_stage.h"
#include "updater/transfer_index.h"

// The directory of the transfers below the download root; no published file may lie below it.
extern const char transfer_directory[];  // "transfers/"

constexpr int default_patch_depth = 2;
constexpr int max_patch_depth = 16;
constexpr int default_transfer_level = 19;

struct transfer_options {
    bool patches = false;
    int depth = default_patch_depth;  // earlier images a leading image is patched from
    int level = default_transfer_level;
};

// The offers of the index at `path` from an earlier publication: 1 with them, or 0 with none when there
// is no index, or (after a warning) when it cannot be read.
int read_earlier_offers(const std::string& path, std::vector<transfer_offer>& offers);

class transfer_set {
  public:
    transfer_set(const std::string& publication, const transfer_options& options);
    ~transfer_set();  // removes the temporaries of transfers not committed
    transfer_set(const transfer_set&) = delete;
    transfer_set& operator=(const transfer_set&) = delete;

    // Makes the transfers for the staged `copies` (greatest name first) and carries over the offers of
    // the index at `earlier_index` that still give one of them. Must run before any copy is committed:
    // the files they replace are the bases of their patches. 1, or 0 after reporting why.
    int make(const std::vector<std::unique_ptr<staged_copy>>& copies, const std::string& earlier_index,
             const image_history& history);

    // Renames every transfer into place and syncs its directory. 1, or 0 after reporting why.
    int commit();

    const std::vector<transfer_offer>& offers() const { return offers_; }
    // What was made, a line each, for the summary on standard output.
    const std::vector<std::string>& report() const { return report_; }

  private:
    struct base_file {
        std::string label;  // for the report
        std::string path;
        std::string sha256;
    };
    struct made_transfer {
        ~made_transfer() {
            if (!temporary.empty()) {
                unlink(temporary.c_str());
            }
        }
        transfer_offer offer;
        std::string temporary;  // removed unless keep() took it
    };

    int make_for(const staged_copy& copy, bool leading, const std::string& kind,
                 const image_history& history);
    int make_transfer(const staged_copy& copy, const base_file* base, made_transfer& made);
    int verify(const staged_copy& copy, const base_file* base, made_transfer& made);
    void carry_over(const staged_copy& copy, const std::vector<transfer_offer>& earlier);
    void keep(made_transfer& made);
    int64_t compressed_size_of(const staged_copy& copy) const;
    bool listed(const std::string& name) const;

    std::string publication_;
    transfer_options options_;
    std::vector<transfer_offer> offers_;
    std::vector<std::string> temporaries_;  // parallel to the offers made in this run
    std::vector<std::string> targets_;
    std::vector<std::string> report_;
    bool earlier_index_ = false;            // an earlier index was read
    std::set<std::string> earlier_copies_;  // the files it offered compressed copies of
    int64_t compressed_files_ = 0;
    int64_t compressed_bytes_ = 0;
    int64_t compressed_source_bytes_ = 0;
};
