/*
 * Runs one fault-matrix case from start to finish and carries its verdict between processes as
 * text. run_case enters a fresh sandbox and rewrites the installation's /tmp paths so they stay
 * reachable under the new /tmp. It builds a fault_world from them, lets the case's prepare arrange
 * its faults, then runs the chosen launcher program on its own Xvfb display. It then checks the
 * exit and the time, the boot report's argument lines, HOME against the installation's snapshot
 * plus what the outcome adds, and a console or log line holding the evidence. result_text and
 * parse_result carry a case_result as three lines of text.
 */
#include "app/testing/fault_case.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/testing/launcher_program_fixture.h"
#include "testing/process.h"
#include "testing/sandbox.h"
#include "testing/xvfb_display.h"

namespace fault_matrix {

namespace {

constexpr int display_number = 72;

// The line of `text` that holds `wanted`, cut to fit a table cell; "" when none does.
std::string first_matching_line(const std::string& text, const std::string& wanted) {
    size_t at = text.find(wanted);
    if (at == std::string::npos) {
        return "";
    }
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    // The line runs from just after the last newline before the match, or from the text's start,
    // to the next newline; when no newline follows, find yields npos and substr takes the rest. A
    // 100-character line becomes "..." plus its last 77 characters, 80 in all.
    std::string line = text.substr(start, text.find('\n', at) - start);
    // Messages name their function first and what happened last.
    return line.size() <= 80 ? line : "..." + line.substr(line.size() - 77);
}

}  // namespace

case_result run_case(const fault_case& c, const installation& installed) {
    case_result result;
    // The case's own /tmp hides the one that holds the installation: it stays reachable through a
    // descriptor of the old /tmp opened before.
    int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // O_CLOEXEC keeps this descriptor from being inherited by the launcher and its client.
    if (old_tmp < 0 || !enter_test_sandbox()) {
        result.observed = "no sandbox for the case";
        return result;
    }
    // Opening this path through /proc/<pid>/fd/<n> resolves to the directory the descriptor holds,
    // the /tmp hidden by the sandbox.
    const std::string old_tmp_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(old_tmp);
    auto reachable = [&](const std::string& path) {
        // For example, "/tmp/inst/home" with pid 4200 and descriptor 5 becomes
        // "/proc/4200/fd/5/inst/home"; substr(4) keeps the leading slash. A path outside /tmp
        // stays as it is.
        return path.rfind("/tmp/", 0) == 0 ? old_tmp_path + path.substr(4) : path;
    };
    // fault_world keeps a reference to the installation it is made from, so base is declared
    // outside the try block and outlives world.
    installation base = installed;
    base.home = reachable(installed.home);
    base.oldest_docroot = reachable(installed.oldest_docroot);
    base.old_docroot = reachable(installed.old_docroot);
    base.new_docroot = reachable(installed.new_docroot);
    // Any std::exception from building the world, preparing the case or running it lands in
    // observed as "set-up failed" instead of leaving the child process.
    try {
        fault_world world(base);
        xvfb_display display;
        if (!display.start(display_number, 640, 480)) {
            result.observed = "Xvfb did not start";
            return result;
        }
        // A build not named here, plain among them, keeps fault_world's default program.
        if (c.build == launcher_build::signed_updates) {
            world.program = "varnholt-launcher-test-signed";
        } else if (c.build == launcher_build::tls) {
            world.program = "varnholt-launcher-test-tls";
        } else if (c.build == launcher_build::mirrors) {
            world.program = "varnholt-launcher-test-mirrors";
        } else if (c.build == launcher_build::proxy) {
            world.program = "varnholt-launcher-test-proxy";
        } else if (c.build == launcher_build::named) {
            world.program = "varnholt-launcher-test-named";
        } else if (c.build == launcher_build::patches) {
            world.program = "varnholt-launcher-test-patches";
        }
        // prepare runs after the program is chosen and before the launch, so a case can still
        // change world.program or world.environment.
        c.prepare(world);

        std::string report = world.home() + "/boot-report.txt";
        process_options options;
        options.environment = launcher_environment(world.home(), display.display_name(), report);
        // The case's own entries follow the usual ones.
        options.environment.insert(options.environment.end(), world.environment.begin(),
                                   world.environment.end());
        options.working_directory = world.home();
        // The process limit gives 30 s beyond the case's limit, so a merely slow run still ends by
        // itself and is reported as "took longer than"; only one still running after that is
        // killed.
        options.timeout_seconds = c.limit_seconds + 30;
        auto started = std::chrono::steady_clock::now();
        process_result launcher = run_process({test_binary_directory() + "/" + world.program}, options);
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        std::string log = file_exists(launcher_log_path) ? read_file(launcher_log_path) : "";
        std::string booted = file_exists(report) ? read_file(report) : "";
        // Only the argc and argv lines are compared; the cwd line and the descriptor lines after
        // it are dropped.
        booted = booted.substr(0, booted.find("cwd="));
        const std::string& expected_image = c.result == outcome::updated ? client_2 : client_1;

        // The expected HOME is the installation's HOME as installed, plus the files the outcome
        // adds below.
        tree_snapshot expected = home_snapshot(base.home);
        if (c.result == outcome::kept_new_file || c.result == outcome::updated) {
            expected[".Varnholt/executables/" + client_2] = base.client_2;
        }
        if (c.result == outcome::updated) {
            expected[".Varnholt/executables/update_manifest.lst"] = base.updated_manifest;
        }
        if (c.result == outcome::updated || c.result == outcome::kept_release_accepted) {
            // newer_release is empty for an unsigned installation, so no accepted_release.txt is
            // expected then.
            if (!base.newer_release.empty()) {
                expected[".Varnholt/executables/accepted_release.txt"] = base.newer_release;
            }
        }
        std::string differences = tree_differences(home_snapshot(world.home()), expected);
        std::string evidence = first_matching_line(launcher.out + "\n" + log, c.evidence);

        std::vector<std::string> problems;
        if (launcher.timed_out || launcher.exit_status != 0) {
            problems.push_back(launcher.timed_out ? "still running, killed"
                                                  : "exit status " + std::to_string(launcher.exit_status) +
                                                        " signal " + std::to_string(launcher.signal));
        }
        if (result.seconds > c.limit_seconds) {
            problems.push_back("took longer than " + std::to_string(static_cast<int>(c.limit_seconds)) +
                               " s");
        }
        if (booted != booted_as(expected_image)) {
            // Searching from index 7 skips "argc=N\n" when N has one digit, so the message keeps
            // the argc line and the argv[0] line, e.g. "booted
            // argc=3\nargv[0]=tessar_v3_client_0001".
            problems.push_back(booted.empty() ? "booted nothing"
                                              : "booted " + booted.substr(0, booted.find('\n', 7)));
        }
        if (!differences.empty()) {
            problems.push_back(differences);
        }
        if (evidence.empty()) {
            problems.push_back("no line with \"" + c.evidence + "\"");
        }
        result.passed = problems.empty();
        if (result.passed) {
            // The last four characters of the image name: "0001" or "0002".
            result.observed = "booted " + expected_image.substr(expected_image.size() - 4) + ", HOME " +
                              (c.result == outcome::updated                 ? "updated"
                               : c.result == outcome::kept_new_file         ? "intact + unlisted 0002"
                               : c.result == outcome::kept_release_accepted ? "intact, release accepted"
                                                                            : "intact") +
                              "; " + evidence;
        } else {
            for (const std::string& p : problems) {
                result.observed += (result.observed.empty() ? "" : "; ") + p;
            }
            // The console output and the log reach stderr only for a failed case.
            std::cerr << "--- " << c.name << ": console output\n"
                      << launcher.out << launcher.err << "--- log\n"
                      << log << "---\n";
        }
    } catch (const std::exception& e) {
        result.observed = std::string("set-up failed: ") + e.what();
    }
    return result;
}

std::string result_text(const case_result& result) {
    // For example, a passed 12.5 s run gives "1\n12.500000\nbooted 0002, HOME updated; ...".
    return std::to_string(result.passed ? 1 : 0) + "\n" + std::to_string(result.seconds) + "\n" +
           result.observed;
}

bool parse_result(const std::string& text, case_result& result) {
    std::istringstream in(text);
    int passed = 0;
    // Text that does not start with an integer and then a number holds no result.
    if (!(in >> passed >> result.seconds)) {
        return false;
    }
    // Skips the newline after the seconds. getline with '\0' as its delimiter then reads
    // everything left, newlines included, into observed.
    in.ignore(1);
    std::getline(in, result.observed, '\0');
    // Any value other than 1 counts as failed.
    result.passed = passed == 1;
    return true;
}

}  // namespace fault_matrix
