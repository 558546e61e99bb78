// SPDX-License-Identifier: MIT
// keeperd-sim: keeperd's own cycle and checks on a simulated router, on
// virtual time, for integrators who want to know what keeperd will do with
// their settings and a day of events, in seconds.
//
// usage: keeperd-sim [-i INTERVAL] [--status] EVENTS
//        keeperd-sim --help | --version
//   -i INTERVAL  seconds between cycles, 1 or more (default 3)
//   --status     print the status record's keys as they change
//   EVENTS       the events file, or - for standard input

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "checks.h"
#include "events.h"
#include "simulation.h"
#include "version.h"

namespace {

const char kUsage[] = "usage: keeperd-sim [-i INTERVAL] [--status] EVENTS\n"
                      "       keeperd-sim --help | --version\n";

int usage_error(const char *why) {
    fprintf(stderr, "keeperd-sim: %s\n%s", why, kUsage);
    return 2;
}

int print_about(const char *text) {
    fputs(text, stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}

// The whole file, or standard input for "-"; false with errno.
bool read_all(const char *path, std::string *text) {
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "re");
    if (f == nullptr)
        return false;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text->append(buffer, n);
    bool ok = !ferror(f);
    int saved = errno;
    if (f != stdin)
        fclose(f);
    errno = saved;
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0)
        return print_about("keeperd-sim " ROUTERFW_VERSION "\n");
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        return print_about(
            "usage: keeperd-sim [-i INTERVAL] [--status] EVENTS\n"
            "Runs keeperd's own cycle and checks on a simulated router, on virtual time,\n"
            "through the events in EVENTS (- for standard input), and prints what keeperd\n"
            "does, a line for each action, with its time and cycle.\n"
            "  -i INTERVAL  seconds between cycles, 1 or more (default 3)\n"
            "  --status     print the status record's keys as they change\n"
            "  --help       print this help and exit\n"
            "  --version    print the version and exit\n"
            "See keeperd-sim(1) for the events.\n");

    sim::Options options;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-i") == 0) {
            const char *tail = "";
            if (i + 1 == argc)
                return usage_error("-i needs an interval");
            ++i;
            if (!parse_interval(argv[i], &options.interval, &tail) || *tail != '\0' ||
                options.interval < 1)
                return usage_error("the interval is a whole number of seconds, 1 or more "
                                   "(0 runs cycles back to back, in no virtual time)");
        } else if (strcmp(argv[i], "--status") == 0) {
            options.status = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return usage_error((std::string("unknown option ") + argv[i]).c_str());
        } else if (path != nullptr) {
            return usage_error("one events file only");
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr)
        return usage_error("no events file");

    std::string text;
    if (!read_all(path, &text)) {
        fprintf(stderr, "keeperd-sim: %s: %s\n", path, strerror(errno));
        return 1;
    }
    std::vector<sim::Event> events;
    sim::ParseError error;
    const char *shown = strcmp(path, "-") == 0 ? "(standard input)" : path;
    if (!sim::parse_events(text, &events, &error)) {
        fprintf(stderr, "keeperd-sim: %s:%d: %s\n", shown, error.line, error.message.c_str());
        return 2;
    }
    static char out_buffer[1 << 16];
    setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    bool ran = sim::simulate(events, options, stdout, &error);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "keeperd-sim: standard output: %s\n", strerror(errno));
        return 1;
    }
    if (!ran) {
        fprintf(stderr, "keeperd-sim: %s:%d: %s\n", shown, error.line, error.message.c_str());
        return 2;
    }
    return 0;
}
