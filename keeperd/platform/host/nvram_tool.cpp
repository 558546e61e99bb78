// SPDX-License-Identifier: MIT
// nvram: reads and changes the configuration store from the shell.
//
// usage: nvram get NAME | set NAME=VALUE | unset NAME | show | commit
//        nvram --help | --version
//
//   get NAME          print the value of NAME and a newline; exit 1 when unset
//   set NAME=VALUE    set NAME in the working copy; VALUE may be empty and may
//                     hold '=', quotes and newlines
//   unset NAME        remove NAME from the working copy
//   show              print every NAME=VALUE, one per line, sorted by name
//   commit            write the working copy to the persistent copy
//
// Exit status: 0 on success, 1 when get finds nothing, the store can't be read
// or changed, or the output can't be written; 2 on a usage error (with the
// usage line on standard error).

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host/host.h"
#include "platform/nvram.h"
#include "unique.h"
#include "version.h"

namespace {

int usage() {
    fputs("usage: nvram get NAME | set NAME=VALUE | unset NAME | show | commit\n", stderr);
    return 2;
}

int failed(const char *action, const char *object) {
    fprintf(stderr, "nvram: %s %s: %s\n", action, object, strerror(errno));
    return 1;
}

// Makes sure that what was printed reached standard output.
int flushed(const char *action, const char *object) {
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 0;
    if (errno == 0)
        errno = EIO;
    return failed(action, object);
}

// The value of `name` in the store, printed with a newline; 1 when unset.
int get(const char *name) {
    size_t length;
    MallocString store(nvram_dump(&length));
    if (!store)
        return failed("get", name);
    size_t name_length = strlen(name);
    for (size_t at = 0; at < length; at += strlen(store.get() + at) + 1) {
        const char *record = store.get() + at;
        if (strncmp(record, name, name_length) == 0 && record[name_length] == '=') {
            printf("%s\n", record + name_length + 1);
            return flushed("get", name);
        }
    }
    return 1;
}

bool valid_name(const char *name) {
    return *name && strchr(name, '=') == nullptr;
}

// Orders "name=value" records by name alone.
int by_name(const void *a, const void *b) {
    const unsigned char *x = *static_cast<const unsigned char *const *>(a);
    const unsigned char *y = *static_cast<const unsigned char *const *>(b);
    for (;; ++x, ++y) {
        int cx = *x == '=' ? 0 : *x;
        int cy = *y == '=' ? 0 : *y;
        if (cx != cy || cx == 0)
            return cx - cy;
    }
}

int show() {
    size_t length;
    MallocString store(nvram_dump(&length));
    if (!store)
        return failed("show", "store");
    size_t count = 0;
    for (size_t at = 0; at < length; at += strlen(store.get() + at) + 1)
        ++count;
    std::unique_ptr<char *[], FreeDeleter> records(
        static_cast<char **>(malloc((count + 1) * sizeof(char *))));
    if (!records)
        return failed("show", "store");
    char **list = records.get();
    count = 0;
    for (size_t at = 0; at < length; at += strlen(store.get() + at) + 1)
        list[count++] = store.get() + at;
    qsort(list, count, sizeof *list, by_name);
    for (size_t i = 0; i < count; ++i)
        printf("%s\n", list[i]);
    return flushed("show", "store");
}

} // namespace

// Prints the answer to --help or --version; exit status 1 when it can't be
// written.
static int print_about(const char *text) {
    fputs(text, stdout);
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 0;
    fprintf(stderr, "nvram: write standard output: %s\n", strerror(errno));
    return 1;
}

int main(int argc, char **argv) {
    // Past the file size limit a write fails with EFBIG, reported as any
    // other failure, instead of ending us.
    signal(SIGXFSZ, SIG_IGN);
    if (argc == 2 && strcmp(argv[1], "--version") == 0)
        return print_about("nvram " ROUTERFW_VERSION "\n");
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        return print_about("usage: nvram get NAME | set NAME=VALUE | unset NAME | show | commit\n"
                           "  get NAME        print the value of NAME; exit 1 when it is unset\n"
                           "  set NAME=VALUE  set NAME in the working copy\n"
                           "  unset NAME      remove NAME from the working copy\n"
                           "  show            print every NAME=VALUE, sorted by name\n"
                           "  commit          write the working copy to the persistent copy\n"
                           "  --help          print this help and exit\n"
                           "  --version       print the version and exit\n"
                           "See nvram(8).\n");

    const char *command = argc > 1 ? argv[1] : "";
    const char *name = argc > 2 ? argv[2] : "";
    if (strcmp(command, "show") == 0 && argc == 2)
        return show();
    if (strcmp(command, "commit") == 0 && argc == 2)
        return nvram_commit() == 0 ? 0 : failed("commit", "store");
    if (argc != 3)
        return usage();
    if (strcmp(command, "get") == 0 && valid_name(name))
        return get(name);
    if (strcmp(command, "unset") == 0 && valid_name(name))
        return nvram_set(name, nullptr) == 0 ? 0 : failed("unset", name);
    char *equals = strchr(argv[2], '=');
    if (strcmp(command, "set") == 0 && equals && equals != argv[2]) {
        *equals = '\0';
        return nvram_set(argv[2], equals + 1) == 0 ? 0 : failed("set", argv[2]);
    }
    return usage();
}
