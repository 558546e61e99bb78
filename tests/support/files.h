// SPDX-License-Identifier: MIT
// Files and folders for tests: a private folder, whole files as text,
// small scripts.
#pragma once

#include <string>

// Helpers shared by the tests that run programs and look at files.
namespace support {

// Whole content of a file ("" when it can't be read).
std::string read_file(const std::string &path);

// Writes `content` as the whole file.
void write_file(const std::string &path, const std::string &content);

// Number of lines of `text` equal to `line`.
int count_lines(const std::string &text, const std::string &line);

// `text` without keeperd's lines about the USB files that this machine's own
// kernel lacks (keeperd says once that each is missing): a test can't give
// keeperd those /proc files, so its other lines are compared without them.
std::string without_host_usb_lines(const std::string &text);

// A fresh directory under $TMPDIR, removed with its content at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes an executable shell script.
void write_script(const std::string &path, const std::string &body);

} // namespace support
