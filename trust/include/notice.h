// SPDX-License-Identifier: MIT
// A need of the board that can fail and come back (a kernel file, a
// program, an LED, an interface) is said once when it starts to fail and
// once when it is met again: never every cycle, never in silence.
#pragma once

#include <stddef.h>
#include <string.h>

// One need.
class Notice {
  public:
    // Whether `met` is news: the first time the need isn't met, and the
    // first time it is met again after that.
    bool changed(bool met) {
        bool news = met == failing_;
        failing_ = !met;
        return news;
    }
    void reset() { failing_ = false; }

  private:
    bool failing_ = false;
};

// Needs told apart by a key, such as a program's name. Only failing ones
// are kept, at most N at a time; past that, a failure is told each time.
template <int N> class Notices {
  public:
    bool changed(const char *key, bool met) {
        Entry *entry = find(key);
        if (met) {
            if (entry == nullptr)
                return false;
            entry->key[0] = '\0';
            return true;
        }
        if (entry != nullptr)
            return false;
        entry = find("");
        if (entry != nullptr) {
            size_t length = strnlen(key, sizeof entry->key - 1);
            memcpy(entry->key, key, length);
            entry->key[length] = '\0';
        }
        return true;
    }
    void reset() {
        for (Entry &entry : entries_)
            entry.key[0] = '\0';
    }

  private:
    struct Entry {
        char key[32] = "";
    };
    // A key is compared as it was kept: cut to the room an entry has.
    Entry *find(const char *key) {
        for (Entry &entry : entries_) {
            if (strncmp(entry.key, key, sizeof entry.key - 1) == 0)
                return &entry;
        }
        return nullptr;
    }
    Entry entries_[N];
};
