// SPDX-License-Identifier: MIT
// Small pieces shared by the host implementation of the platform services.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

// Marks a call that a platform library exports. The vendor preset builds the
// host platform as stand-ins for the vendor's shared libraries with
// everything else hidden (the trust module, these helpers, the store's test
// hooks), so that each exports only its own calls, as the vendor's do, and
// keeperd can reach nothing else.
#define PLATFORM_EXPORT __attribute__((visibility("default")))

namespace host {

// The value of an environment setting, or `fallback` when it is unset or
// empty.
const char *setting(const char *name, const char *fallback);

// Reads the file `fd`, of which `st` is the stat, to its end into a newly
// malloc'ed NUL-terminated buffer. Null with errno when reading fails, EFBIG
// when the content is longer than `limit` bytes. A file that reports a size
// has ended when a read gives less than was asked; /proc files report a
// size of 0 and are read until a read gives nothing.
char *read_all(int fd, const struct stat &st, size_t limit, size_t *length);

// Writes the whole buffer, going on after short writes and EINTR.
bool write_all(int fd, const void *data, size_t length);

// Writes "a/b" (or "a/b/c" when `c` is given) into `out`; false when it
// doesn't fit.
bool join_path(char *out, size_t size, const char *a, const char *b, const char *c = nullptr);

// A name that can stand as one component of a path: not empty, shorter than
// `limit`, no '/', and neither "." nor "..".
bool valid_component(const char *name, size_t limit);

// Looks `key` up in a list of blank-separated "NUMBER=NAME" entries and
// copies its NAME into `out`. False when the key has no entry or its name
// doesn't fit.
bool map_lookup(const char *list, int key, char *out, size_t size);

// The network interface that stands for switch port `port` (KEEPERD_PORTS,
// else ethN) and the path of its `file` under KEEPERD_SYSFS_NET. False when
// the port has no interface or the path doesn't fit.
bool port_file(int port, const char *file, char *ifname, size_t ifname_size, char *path,
               size_t size);

// The LED that GPIO pin `pin` drives (KEEPERD_GPIO_LEDS, else gpioN) and the
// path of its `file` under KEEPERD_LED_DIR. False when the pin has no LED or
// the path doesn't fit.
bool led_file(int pin, const char *file, char *led, size_t led_size, char *path, size_t size);

// The folders that a program name without a '/' is looked up in: PATH, or
// /sbin:/usr/sbin:/bin:/usr/bin, where a router keeps ifconfig and route,
// when it is unset or empty.
const char *program_path();

// Finds the program as execvp would, in the folders of program_path()
// (trust::find_program): one that nobody else can change or put in its
// place. Writes its path into `out`; false with ENOENT when there is none.
bool find_program(const char *name, char *out, size_t size);

} // namespace host
