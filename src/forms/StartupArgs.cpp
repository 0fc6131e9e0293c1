// The window program's command line: --help, --version, and the path to show.
#include "StartupArgs.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#ifndef SVELTOR_VERSION
#error "SVELTOR_VERSION is set by the build"
#endif

namespace sveltor {
namespace {

// The text -h and --help print on standard output.
const char Usage[] = "Usage: sveltor [FILE|FOLDER]...\n"
                     "Make MIDI files from a classic Macintosh playable: browse to a file, "
                     "preview it,\n"
                     "and take its MacBinary header or other Mac wrapper off.\n"
                     "\n"
                     "The window opens in FILE's folder with FILE selected, or in FOLDER; "
                     "of several,\n"
                     "the first. Without one it opens where it was last closed.\n"
                     "\n"
                     "  -h, --help     show this help and exit\n"
                     "      --version  show the version and exit\n"
                     "\n"
                     "Qt's own options (-platform, -style, -display...) are taken too.\n";

} // namespace

// Scans every argument in order, and the first -h, --help or --version answers. Past "--"
// everything is a path, so a file named "--help" written after it is left for StartPath.
int EarlyAnswer(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            break;
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(Usage, stdout);
            // fflush tells whether the text reached standard output: -1 when it did, 1 when it did
            // not, so the caller can exit with failure.
            return std::fflush(stdout) == 0 ? -1 : 1;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("sveltor %s\n", SVELTOR_VERSION);
            return std::fflush(stdout) == 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<std::string> StartPath(int argc, char** argv) {
    // Cleared by the first "--"; after that even a name beginning with '-' is a path.
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
            continue;
        }
        // A lone "-" has size 1, so it is taken as a path. "-x" is reported and gives nullopt.
        if (options && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr,
                         "sveltor: unrecognized option '%s'\n"
                         "Try 'sveltor --help' for more information.\n",
                         arg.c_str());
            return std::nullopt;
        }
        // The name's bytes as given; only the folder in front of a relative one is added.
        std::error_code error;
        // The error_code form does not throw; on failure the argument comes back unchanged.
        // lexically_normal works on the text alone, so "/a/b/../c" becomes "/a/c" without
        // following links.
        const std::filesystem::path path = std::filesystem::absolute(arg, error);
        return error ? arg : path.lexically_normal().string();
    }
    // No path named: an empty string, which is not the usage error nullopt.
    return std::string();
}

} // namespace sveltor
