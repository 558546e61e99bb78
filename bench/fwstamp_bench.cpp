// SPDX-License-Identifier: MIT
// The image tools' speed on a 256 MiB image: each checksum path against
// zlib's crc32, a whole stamp by the real fwstamp binary against a plain copy
// of the same file (read + write), and a check by the real fwinfo binary
// against a stamp of the same image.

#include "crc32.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kImageSize = size_t(256) << 20;

// The image data, kept out of forked children so that it does not slow down
// the copies of BM_StampVsCopy.
const unsigned char *image() {
    static const unsigned char *data = [] {
        void *mapped =
            mmap(nullptr, kImageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            abort();
        madvise(mapped, kImageSize, MADV_DONTFORK);
        auto *bytes = static_cast<unsigned char *>(mapped);
        std::mt19937_64 random(42);
        for (size_t i = 0; i < kImageSize; i += 8) {
            uint64_t word = random();
            for (size_t j = 0; j < 8; ++j)
                bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
        return bytes;
    }();
    return data;
}

// Our register starts at 0 and is not inverted; zlib's starts at 0xFFFFFFFF
// and is inverted at the end. Inverting around zlib's gives ours.
uint32_t zlibAsOurs(const unsigned char *data, size_t size) {
    return ~static_cast<uint32_t>(::crc32(0xFFFFFFFFul, data, static_cast<uInt>(size)));
}

void BM_Crc32(benchmark::State &state, Crc32Path path) {
    Crc32Routine routine = crc32Routine(path);
    if (routine == nullptr) {
        state.SkipWithError("this CPU lacks the instructions of this path");
        return;
    }
    const unsigned char *data = image();
    const uint32_t expected = zlibAsOurs(data, kImageSize);
    for (auto _ : state) {
        uint32_t crc = routine(0, data, kImageSize);
        benchmark::DoNotOptimize(crc);
        if (crc != expected) {
            state.SkipWithError("checksum differs from zlib's");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK_CAPTURE(BM_Crc32, Bytewise, Crc32Path::Bytewise)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Crc32, Sliced, Crc32Path::Sliced)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Crc32, Clmul, Crc32Path::Clmul)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Crc32, WideClmul, Crc32Path::WideClmul)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32(benchmark::State &state) {
    const unsigned char *data = image();
    for (auto _ : state) {
        uint32_t crc = zlibAsOurs(data, kImageSize);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

// Large files for the whole-file benchmarks, in $TMPDIR (else /tmp), removed
// at the end.
class Files {
  public:
    Files() {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fwstamp-bench-XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        if (mkdtemp(path.data()) != nullptr)
            dir_ = path.data();
    }
    ~Files() {
        for (const char *name : {"image.bin", "copy.bin"})
            unlink(path(name).c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Writes the image of kImageSize bytes; gives false on failure.
    bool writeImage(const std::string &name) const {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        bool ok = write(fd, image(), kImageSize) == static_cast<ssize_t>(kImageSize);
        return close(fd) == 0 && ok;
    }

    // Cuts the file back to size and writes its dirty pages to the disk.
    bool reset(const std::string &name, size_t size) const {
        int fd = open(path(name).c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 && fdatasync(fd) == 0;
        return (fd < 0 || close(fd) == 0) && ok;
    }

  private:
    std::string dir_;
};

// Runs one of the tools on the path, its output thrown away; gives its wait status.
int runTool(const char *binary, const std::string &path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(binary), const_cast<char *>(path.c_str()), nullptr};
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

int runFwstamp(const std::string &path) {
    return runTool(FWSTAMP_BINARY, path);
}

// The copy that a stamp is measured against: what cp does without
// copy_file_range, into a new file.
bool copyFile(const std::string &source, const std::string &target) {
    static std::vector<char> buffer(128 * 1024);
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    size_t copied = 0;
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = read(in, buffer.data(), buffer.size())) > 0 &&
           write(out, buffer.data(), static_cast<size_t>(n)) == n)
        copied += static_cast<size_t>(n);
    bool closed = (in < 0 || close(in) == 0) & (out < 0 || close(out) == 0);
    return copied == kImageSize && closed;
}

// The copy in a process of its own, as the stamp runs in one: a fresh
// process reads and writes measurably slower here than a warm one.
bool runCopy(const std::string &source, const std::string &target) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(copyFile(source, target) ? 0 : 1);
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return status == 0;
}

double seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One step of a comparison: `prepare` (not timed) sets the files up for it,
// `run` is timed. Both give false on failure.
struct Step {
    const char *name;
    std::function<bool()> prepare;
    std::function<bool()> run;
};

// Times `measured` against `yardstick`, each in a new process, taken in turns
// so that both meet the same load on a shared machine. The time reported is
// the measured step's; the counters give both and their ratio.
void inTurns(benchmark::State &state, const Step &yardstick, const Step &measured) {
    double yardstickTime = 0, measuredTime = 0;
    for (auto _ : state) {
        bool ok = yardstick.prepare();
        double start = seconds();
        ok = ok && yardstick.run();
        double middle = seconds();
        ok = ok && measured.prepare();
        double restart = seconds();
        ok = ok && measured.run();
        double end = seconds();
        if (!ok) {
            state.SkipWithError("a step failed");
            break;
        }
        yardstickTime += middle - start;
        measuredTime += end - restart;
        state.SetIterationTime(end - restart);
    }
    double runs = static_cast<double>(state.iterations());
    state.counters[std::string(yardstick.name) + "_ms"] = yardstickTime / runs * 1e3;
    state.counters[std::string(measured.name) + "_ms"] = measuredTime / runs * 1e3;
    state.counters[std::string(measured.name) + "/" + yardstick.name] =
        measuredTime / yardstickTime;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

// A stamp by the real binary against a copy of the same image. Each starts
// from the image alone, in the page cache and written back.
void BM_StampVsCopy(benchmark::State &state) {
    Files files;
    const std::string image = files.path("image.bin");
    const std::string copy = files.path("copy.bin");
    if (!files.writeImage("image.bin") || !runCopy(image, copy) || runFwstamp(image) != 0 ||
        !files.reset("image.bin", kImageSize)) {
        state.SkipWithError("cannot write, stamp or copy the image");
        return;
    }
    inTurns(state,
            {"copy",
             [&] { return unlink(copy.c_str()) == 0 && files.reset("image.bin", kImageSize); },
             [&] { return runCopy(image, copy); }},
            {"stamp", [&] { return files.reset("image.bin", kImageSize); },
             [&] { return runFwstamp(image) == 0; }});
}
BENCHMARK(BM_StampVsCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5.0);

// fwinfo checking a stamped image against fwstamp stamping the same image.
// The stamp starts from the image alone, fwinfo from the stamped image; both
// are in the page cache and written back.
void BM_InfoVsStamp(benchmark::State &state) {
    Files files;
    const std::string image = files.path("image.bin");
    if (!files.writeImage("image.bin") || runFwstamp(image) != 0 ||
        runTool(FWINFO_BINARY, image) != 0) {
        state.SkipWithError("cannot write, stamp or check the image");
        return;
    }
    inTurns(state,
            {"stamp", [&] { return files.reset("image.bin", kImageSize); },
             [&] { return runFwstamp(image) == 0; }},
            {"info", [&] { return files.reset("image.bin", kImageSize + 20); },
             [&] { return runTool(FWINFO_BINARY, image) == 0; }});
}
BENCHMARK(BM_InfoVsStamp)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5.0);

} // namespace

BENCHMARK_MAIN();
