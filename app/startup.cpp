/*
 * Prepares the launcher before any window exists: sets the character locale, names the debug log,
 * ignores SIGPIPE, starts SSL and finds the configuration directory, exiting with status 1 if
 * either of those fails. It then loads the settings file, builds the manifest, executables and
 * crash-detect paths under that directory, and reads the command line last.
 * start_executable_updater is separate: it marks a run as unfinished, starts the worker thread,
 * and only then marks the run as started.
 */
#include "app/startup.h"

#include <clocale>
#include <csignal>
#include <cstdlib>

#include "app/argument_text.h"
#include "app/launcher_config.h"
#include "app/launcher_state.h"
#include "net/ssl_startup.h"
#include "support/config_directory.h"
#include "support/debug_log.h"
#include "support/launcher_files.h"
#include "support/text_utils.h"

// Options act one by one, left to right. -h logs the syntax and exits with 0, and an unknown
// option exits with 1, so anything after either is never read. Each option is checked against both
// of its spellings; the Startup tests expect "-B" and "--HELP" to match too.
void read_command_line(int argc, char** argv) {
    bounded_string program;
    if (argc > 0) {
        // The program name is used only in the log and in the help text; with argc 0 both show an
        // empty name.
        argument_to_text(argv[0], program);
        debug_log_at(1, "Executable name '%s'.\n", program.c_str());
    }
    for (int i = 1; i < argc; ++i) {
        bounded_string argument;
        argument_to_text(argv[i], argument);
        const char* text = argument.c_str();
        if (word_in_list(text, "-h --help")) {
            debug_log_at(1, "Syntax:\n");
            debug_log_at(1, "%s [-h] [-b] [-u] [-v]\n", program.c_str());
            debug_log_at(1, "\n");
            debug_log_at(1, "Options are:\n");
            debug_log_at(1, "  -h   - this help screen\n");
            debug_log_at(1, "  -b   - switch to beta test mode\n");
            debug_log_at(1, "  -u   - switch out of beta test mode\n");
            debug_log_at(1, "  -v   - more verbose debug printing\n");
            debug_log_at(1, "\n");
            exit(0);
        } else if (word_in_list(text, "-b --beta")) {
            debug_log_at(1, "Forcing beta test mode.\n");
            // The Startup tests expect launcher.cfg to be saved only when this changes the mode,
            // so "-b" with beta mode already on writes nothing.
            set_beta_test_enable(1);
        } else if (word_in_list(text, "-u --unbeta")) {
            debug_log_at(1, "Forcing non-beta test mode.\n");
            set_beta_test_enable(0);
        } else if (word_in_list(text, "-v --verbose")) {
            debug_log_at(1, "Setting verbose printing mode.\n");
            verbose_printing = 1;
        } else {
            debug_log_at(1, "Sorry, unknown command line option '%s'.  Use '-h' for a list.\n", text);
            exit(1);
        }
    }
}

void launcher_start_up(int argc, char** argv) {
    // Arguments are decoded in the user's multibyte encoding.
    setlocale(LC_CTYPE, "");

    kest_client_set_autoopen_debug_logfile_name("varnholt_tessar_launcher.txt");
    // At the default log level this level-3 line is not written: in the Startup tests the log
    // starts with the level-1 executable-name line.
    debug_log_at(3, "--------------------------- LAUNCHER START --------------------------\n");

    // A peer that closes a connection must not kill the process: writes then fail with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    if (!kest_ssl_startup()) {
        debug_log_at(1, "Boot failed, SSL startup is broken.\n");
        exit(1);
    }

    if (!kest_client_set_up_config_directory("Varnholt")) {
        debug_log_at(1, "Boot failed, unable to get at system config directory.\n");
        exit(1);
    }

    // Before the command line, so that -b and -u override the file.
    load_system_config_file();

    // With a directory of "<dir>", the Startup tests see "<dir>/executables/update_manifest.lst",
    // "<dir>/executables" and "<dir>/bootname.txt".
    const char* directory = get_config_directory();
    append_launcher_file_path(local_manifest_path, directory, launcher_file::local_manifest);
    append_executables_dir_path(executables_dir, directory);
    append_launcher_file_path(crash_detect_path, directory, launcher_file::crash_detect);

    // Runs after the settings file is loaded, so -b and -u take effect over the stored mode.
    read_command_line(argc, argv);
}

void start_executable_updater(kest_thread_function entry, void* argument) {
    // Cleared before the thread exists, so this clear cannot land after the new thread has already
    // marked its run finished.
    updater_finished = 0;
    if (!kest_thread_create("executable updater", entry, argument)) {
        debug_log_at(1, "Launcher failed to spawn download thread, aborting.\n");
        exit(1);
    }
    // Set only once creation has succeeded; a failed creation ends the process instead.
    updater_started = 1;
}
