// SPDX-License-Identifier: MIT
// Fuzzes the store file parser: any bytes as the content of a store file.
// The parser's verdict is checked against a plain reading of the format,
// then the same bytes are loaded as the working copy and changed by a set.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/nvram.h"

namespace {

std::string store_path;

// The records of a store file, or false when it is broken: at most the size
// limit, NUL at the end, and every record "name=value" with a name.
bool plain_records(const std::string &content, std::vector<std::string> *records) {
    if (content.size() > NVRAM_SIZE_LIMIT || (!content.empty() && content.back() != '\0'))
        return false;
    size_t at = 0;
    while (at < content.size()) {
        size_t end = content.find('\0', at);
        std::string record = content.substr(at, end - at);
        size_t equals = record.find('=');
        if (equals == std::string::npos || equals == 0)
            return false;
        records->push_back(record);
        at = end + 1;
    }
    return true;
}

void write_store(const std::string &content) {
    FILE *f = fopen(store_path.c_str(), "wb");
    if (f == nullptr || fwrite(content.data(), 1, content.size(), f) != content.size() ||
        fclose(f) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvram-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    store_path = pattern + "/nvram";
    setenv("NVRAM_FILE", store_path.c_str(), 1);
    setenv("NVRAM_COMMIT_FILE", (pattern + "/nvram.commit").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string content(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> records;
    bool good = plain_records(content, &records);
    long counted = nvram_records(content.data(), content.size());
    if (counted != (good ? static_cast<long>(records.size()) : -1L))
        abort();

    unlink((store_path + ".broken").c_str());
    write_store(content);
    size_t length = 0;
    char *dump = nvram_dump(&length);
    if (good != (dump != nullptr) || (dump && std::string(dump, length) != content) ||
        (!dump && errno != EBADMSG))
        abort();
    free(dump);
    if (good && !records.empty()) {
        // The first record of a name is the one a get finds.
        std::string name = records[0].substr(0, records[0].find('='));
        const char *value = nvram_get(name.c_str());
        if (value == nullptr || records[0].substr(name.size() + 1) != value)
            abort();
    }
    // A set keeps every other record, or keeps a broken file aside and
    // starts afresh; its report of that is kept from the fuzzer's output.
    if (!good)
        records.clear();
    fflush(stderr);
    int saved_stderr = dup(STDERR_FILENO);
    FILE *null = freopen("/dev/null", "w", stderr);
    int set = nvram_set("fuzz", "set");
    fflush(stderr);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    if (null == nullptr || set != 0)
        abort();
    dump = nvram_dump(&length);
    if (dump == nullptr)
        abort();
    std::string expected;
    for (const std::string &record : records)
        if (record.compare(0, 5, "fuzz=") != 0)
            expected += record + '\0';
    expected += std::string("fuzz=set\0", 9);
    if (std::string(dump, length) != expected)
        abort();
    free(dump);
    return 0;
}
