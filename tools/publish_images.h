// The client images that earlier publications led with: what players may still hold when a new image
// arrives, so that it can be offered as a patch from them. Only publications made with --patches keep
// it, in OUTPUT_DIR/.varnholt-publish/ (never served: it lies outside the download root):
//
//   images.txt      one line per image, oldest first: "plain" or "beta", its SHA-256, its name
//   bases/SHA-256   the image's bytes, a hard link to the published file (a copy where links fail), so
//                   that they outlive the file's removal or replacement in the publication
//
// Each kind keeps its last `depth` images; older lines and their bases are dropped.
#pragma once

#include <string>
#include <vector>

struct published_image {
    std::string kind;  // "plain" or "beta"
    std::string sha256;
    std::string name;
};

class image_history {
  public:
    explicit image_history(const std::string& output);

    // Reads images.txt. A missing file is an empty history; a damaged one is reported and taken as empty.
    void load();

    // The kept images of `kind`, newest first, at most `depth`, leaving out one with the hash `except`.
    std::vector<published_image> bases_for(const std::string& kind, const std::string& except,
                                           int depth) const;

    // Where the bytes of the image with this hash are kept.
    std::string base_path(const std::string& sha256) const;

    // Appends the images a publication led with (their files already in place below `publication`) unless
    // they are their kind's newest already, keeps `depth` per kind, and keeps exactly their bases. 1, or 0
    // after reporting why (the publication itself is complete by then).
    int record(const std::vector<published_image>& leading, const std::string& publication, int depth);

  private:
    std::string directory_;
    std::vector<published_image> images_;
};
