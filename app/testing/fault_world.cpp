/*
 * Builds and alters one case's world. The constructor copies the installation's HOME and the newer
 * docroot into a temporary work directory. The other methods change either what is served on ports
 * 80 and 443 or the files and network the launcher sees, through mounts and firewall rules.
 * Servers, the proxy and dropped-port rules are held in members, so they last exactly as long as
 * the fault_world. Each failing system call goes through must, which throws with errno's message.
 * home_snapshot strips the files rewritten on every run before comparing.
 */
#include "app/testing/fault_world.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "testing/process.h"

namespace fault_matrix {

namespace {

// Files the launcher rewrites on every run, whatever happens: they are not compared.
const char* const volatile_files[] = {
    ".Varnholt/bootname.txt",
    ".Varnholt/executables/download.tmp",
    ".Varnholt/executables/lock.tmp",
    "boot-report.txt",
};

void copy_tree(const std::string& from, const std::string& to) {
    // cp -a keeps modes and links; a nonzero exit throws with cp's stderr.
    process_result copied = run_process({"/bin/cp", "-a", from, to});
    if (copied.exit_status != 0) {
        throw std::runtime_error("cp -a " + from + " " + to + ": " + copied.err);
    }
}

}  // namespace

// base_ only refers to `base`, which must outlive the world.
fault_world::fault_world(const installation& base) : base_(base) {
    copy_tree(base.home, home());
    copy_tree(base.new_docroot, docroot());
}

void fault_world::serve_old_publication() {
    // The served docroot is removed first, so no file of the newer publication remains beside the
    // older one.
    replace_publication(base_.old_docroot);
    serve();
}

void fault_world::replace_publication(const std::string& from) {
    remove_tree(docroot());
    copy_tree(from, docroot());
}

void fault_world::serve(const std::string& directives) {
    // Assigning a new nginx_server replaces any one started before it.
    nginx_ = std::make_unique<nginx_server>(
        docroot(), 80, directives + "\n" + nginx_site_locations(read_file(VARNHOLT_NGINX_SAMPLE)));
}

void fault_world::serve_https(const test_credentials& server, const std::string& ca_certificate, bool tls) {
    write_file(tls_launcher_ca_file, ca_certificate);
    write_file(work_.file("server.pem"), server.certificate_pem);
    // The private key is written with mode 0600.
    write_file(work_.file("server.key"), server.key_pem, 0600);
    std::string listen = tls ? "listen 127.0.0.1:443 ssl; ssl_certificate " + work_.file("server.pem") +
                                   "; ssl_certificate_key " + work_.file("server.key") + ";"
                             : "listen 127.0.0.1:443;";
    serve(listen);
}

void fault_world::play(const scripted_server::script& plan, const std::string& address) {
    // Each call adds a server, so several addresses can each have one at the same time.
    scripts_.push_back(std::make_unique<scripted_server>(plan, 80, address));
}

void fault_world::limit_disk(int64_t free_bytes) {
    std::string saved = work_.file("saved-config");
    // Order matters: the contents are moved aside, a 64 MiB tmpfs is mounted at the same path and
    // filled with them, and only then is the usage known that the tmpfs shrinks to.
    must(rename(config_dir().c_str(), saved.c_str()) == 0, "move the config directory aside");
    must(mkdir(config_dir().c_str(), 0700) == 0, "create the mount point");
    must(mount("tmpfs", config_dir().c_str(), "tmpfs", 0, "size=64m,mode=0700") == 0, "mount a tmpfs");
    // "saved/." copies the directory's contents, hidden files included, rather than the directory
    // itself.
    copy_tree(saved + "/.", config_dir());
    struct statvfs fs;
    must(statvfs(config_dir().c_str(), &fs) == 0, "statvfs");
    // For example, 800 used blocks of 4096 bytes are 3276800 bytes; with free_bytes 1000 the
    // remount asks for size=3277800.
    int64_t used = static_cast<int64_t>(fs.f_blocks - fs.f_bfree) * static_cast<int64_t>(fs.f_frsize);
    std::string size = "size=" + std::to_string(used + free_bytes);
    must(mount("tmpfs", config_dir().c_str(), "tmpfs", MS_REMOUNT, size.c_str()) == 0, "shrink the tmpfs");
}

void fault_world::make_read_only(const std::string& directory) {
    // Binding the directory onto itself gives it a mount of its own. The second call can then make
    // that mount read-only without touching the filesystem around it.
    must(mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind");
    must(mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
         "remount read-only");
}

void fault_world::use_local_resolver() {
    std::string conf = work_.file("resolv.conf");
    write_file(conf, "nameserver 127.0.0.1\n");
    // A bind mount needs an existing target, so nothing is mounted when /etc/resolv.conf is
    // absent.
    if (file_exists("/etc/resolv.conf")) {
        must(mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0, "bind resolv.conf");
    }
}

void fault_world::use_hosts_file(const std::string& lines) {
    std::string hosts = work_.file("hosts");
    write_file(hosts, lines);
    must(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0, "bind hosts");
}

void fault_world::swallow_port_80(const std::string& address) {
    dropped_.push_back(std::make_unique<dropped_port>(address, 80));
    must(dropped_.back()->ok(), "nft rule for " + address);
}

std::string fault_world::proxy(const std::string& credentials, const std::string& refusal) {
    proxy_ = std::make_unique<scripted_proxy>(refusal, "127.0.0.1:80");
    return "http://" + credentials + "127.0.0.1:" + std::to_string(proxy_->port()) + "/";
}

void fault_world::must(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what + ": " + strerror(errno));
    }
}

tree_snapshot home_snapshot(const std::string& home) {
    tree_snapshot tree = snapshot_tree(home);
    for (const char* name : volatile_files) {
        // The snapshot's keys are paths relative to `home`, as in volatile_files.
        tree.erase(name);
    }
    return tree;
}

}  // namespace fault_matrix
