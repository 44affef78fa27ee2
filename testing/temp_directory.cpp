/*
 * Creates a uniquely named directory under /tmp that is deleted, with everything in it, when the
 * object is destroyed. It also offers helpers that read, write, test, list and recursively remove
 * paths.
 */
#include "testing/temp_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

temp_directory::temp_directory() {
    char pattern[] = "/tmp/varnholt-test-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place with a unique suffix.
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_directory::~temp_directory() { remove_tree(path_); }

std::string temp_directory::file(const std::string& name) const { return path_ + "/" + name; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool file_exists(const std::string& path) {
    struct stat status;
    // lstat makes a dangling symbolic link count as existing.
    return lstat(path.c_str(), &status) == 0;
}

void write_file(const std::string& path, const std::string& content, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("cannot write " + path);
    }
    close(fd);
    // chmod repeats the mode because open applies it only when it creates the file, and then
    // reduced by the umask.
    chmod(path.c_str(), mode);
}

void remove_tree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, struct FTW*) {
            ::remove(entry);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> directory_entries(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    for (dirent* d = readdir(dir); d != nullptr; d = readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    // The names are sorted because readdir returns them in no defined order.
    std::sort(names.begin(), names.end());
    return names;
}
