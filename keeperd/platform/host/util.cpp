// SPDX-License-Identifier: MIT
#include "util.h"

#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trust.h"

namespace host {

const char *setting(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

// Regular files with a nonzero size start at their size (capped at `limit`) plus two bytes: one
// for the terminator and one spare, so a short read can mark the end. Other files, such as pipes
// and /proc entries, start at 256 bytes and grow. For example, a 100-byte regular file with limit
// 4096 gets 102 bytes; the first read asks for 101, gets 100 and returns at once.
char *read_all(int fd, const struct stat &st, size_t limit, size_t *length) {
    size_t capacity = 256;
    // Room for the whole file, its terminator and one more byte, so that a
    // file of the size stat reports is read in one go up to end of file.
    bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
    if (sized)
        capacity = (static_cast<size_t>(st.st_size) < limit ? st.st_size : limit) + 2;
    char *buffer = static_cast<char *>(malloc(capacity));
    size_t used = 0;
    while (buffer) {
        // The buffer is full up to the terminator's byte. Capacity doubles until it reaches
        // limit/2, then jumps to limit + 2, so the largest buffer holds limit + 1 bytes. Filling
        // it proves the content is too long. For example, with limit 1000 the capacity goes 256,
        // 512, 1002; at 1001 bytes used the read fails with EFBIG.
        if (used + 1 == capacity) {
            if (used > limit) {
                errno = EFBIG;
                break;
            }
            size_t next = capacity < limit / 2 ? capacity * 2 : limit + 2;
            char *grown = static_cast<char *>(realloc(buffer, next));
            if (grown == nullptr)
                break;
            buffer = grown;
            capacity = next;
        }
        size_t wanted = capacity - 1 - used;
        ssize_t n = read(fd, buffer + used, wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        used += static_cast<size_t>(n);
        // A file that reports a size has ended at a short read. For other files, only a read of
        // zero bytes marks the end.
        if (n == 0 || (sized && static_cast<size_t>(n) < wanted)) {
            buffer[used] = '\0';
            if (length)
                *length = used;
            return buffer;
        }
    }
    // Keeps the error from read, EFBIG or the failed allocation, because free may change errno.
    int saved = errno;
    free(buffer);
    errno = saved;
    return nullptr;
}

bool write_all(int fd, const void *data, size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that makes no progress ends the loop with false instead of spinning.
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool join_path(char *out, size_t size, const char *a, const char *b, const char *c) {
    // snprintf returns the length it would have written, so a value of `size` or more means the
    // path was cut short. For example, "/sys/class/net/eth0" (19 characters) in 16 bytes fails.
    int n = c ? snprintf(out, size, "%s/%s/%s", a, b, c) : snprintf(out, size, "%s/%s", a, b);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool valid_component(const char *name, size_t limit) {
    size_t length = strlen(name);
    return length > 0 && length < limit && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

bool map_lookup(const char *list, int key, char *out, size_t size) {
    const char *blanks = " \t\n";
    for (const char *p = list + strspn(list, blanks); *p; p += strspn(p, blanks)) {
        size_t token = strcspn(p, blanks);
        char *end;
        errno = 0;
        long number = strtol(p, &end, 10);
        // The name runs from just after '=' to the end of the token. It is read only once `*end ==
        // '='` holds. For example, in "0=lan1 1=wan", key 1 skips the first token and yields
        // "wan".
        const char *name = end + 1;
        size_t name_length = p + token - name;
        if (end != p && *end == '=' && errno == 0 && number == key && name_length > 0 &&
            name_length < size) {
            memcpy(out, name, name_length);
            out[name_length] = '\0';
            return true;
        }
        p += token;
    }
    return false;
}

namespace {

// The kernel's own limit on LED names.
constexpr size_t kLedNameSize = 64;

// The NAME of `key` in `list` (a setting's value), or the default name
// made from `fallback` and the key when the setting is unset; then the path
// of `file` in that name's folder under `base`.
bool mapped_file(const char *list, const char *fallback, size_t limit, int key, const char *base,
                 const char *file, char *name, size_t name_size, char *path, size_t size) {
    // With `name_size` at least `limit`, each later write into `name`, which is bounded by
    // `limit`, fits.
    if (key < 0 || name_size < limit)
        return false;
    if (list) {
        // A setting that is present but has no entry for the key gives false, not the default
        // name.
        if (!map_lookup(list, key, name, limit))
            return false;
    } else {
        snprintf(name, limit, "%s%d", fallback, key);
    }
    // A mapped name holding '/', "." or ".." is refused, so the path stays one folder below
    // `base`.
    return valid_component(name, limit) && join_path(path, size, base, name, file);
}

} // namespace

bool port_file(int port, const char *file, char *ifname, size_t ifname_size, char *path,
               size_t size) {
    return mapped_file(setting("KEEPERD_PORTS", nullptr), "eth", IFNAMSIZ, port,
                       setting("KEEPERD_SYSFS_NET", "/sys/class/net"), file, ifname, ifname_size,
                       path, size);
}

bool led_file(int pin, const char *file, char *led, size_t led_size, char *path, size_t size) {
    return mapped_file(setting("KEEPERD_GPIO_LEDS", nullptr), "gpio", kLedNameSize, pin,
                       setting("KEEPERD_LED_DIR", "/sys/class/leds"), file, led, led_size, path,
                       size);
}

const char *program_path() {
    return setting("PATH", "/sbin:/usr/sbin:/bin:/usr/bin");
}

bool find_program(const char *name, char *out, size_t size) {
    return trust::find_program(name, program_path(), out, size);
}

} // namespace host
