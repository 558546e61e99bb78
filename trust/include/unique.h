// SPDX-License-Identifier: MIT
// Move-only owners of file descriptors, streams and malloc'ed memory, so that
// no path through a check can leak one.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor; gives close()'s result (0 when there was none).
    int reset(int fd = -1) {
        int rc = 0;
        if (fd_ >= 0)
            rc = ::close(fd_);
        fd_ = fd;
        return rc;
    }

  private:
    int fd_ = -1;
};

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
// A string allocated with malloc() by a callee, freed by its holder.
using MallocString = std::unique_ptr<char, FreeDeleter>;

// A stdio stream, either a file or the read end of a command's output. For a
// command, closing also waits for the command to end. The stream may read
// through a buffer of its own, freed once the stream is closed.
class Stream {
  public:
    Stream() = default;
    explicit Stream(FILE *f, pid_t child = 0, MallocString buffer = MallocString())
        : f_(f), child_(child), buffer_(static_cast<MallocString &&>(buffer)) {}
    Stream(Stream &&other) noexcept
        : f_(other.f_), child_(other.child_), buffer_(static_cast<MallocString &&>(other.buffer_)) {
        other.f_ = nullptr;
        other.child_ = 0;
    }
    Stream &operator=(Stream &&other) noexcept {
        if (this != &other) {
            close();
            f_ = other.f_;
            child_ = other.child_;
            buffer_ = static_cast<MallocString &&>(other.buffer_);
            other.f_ = nullptr;
            other.child_ = 0;
        }
        return *this;
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream() { close(); }

    FILE *get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }

    // Closes the stream and reaps its command. Gives fclose()'s result.
    int close() {
        int rc = 0;
        if (f_)
            rc = fclose(f_);
        f_ = nullptr;
        buffer_.reset();
        if (child_ > 0) {
            int status;
            while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        child_ = 0;
        return rc;
    }

  private:
    FILE *f_ = nullptr;
    pid_t child_ = 0;
    MallocString buffer_;
};
