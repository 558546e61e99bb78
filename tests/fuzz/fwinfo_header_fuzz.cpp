// SPDX-License-Identifier: MIT
// The image header reader on arbitrary file contents: the fields it reads
// must be the bytes that stand there, its verdict must agree with the
// checksum, and every checksum path must agree with the table-driven one.

#include "crc32.h"
#include "image_header.h"

#include <cstdint>
#include <cstring>

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

uint32_t littleEndian(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t tail = size < kHeaderSize ? size : kHeaderSize;
    HeaderFields fields = readHeader(data + size - tail, tail);
    // Handed the whole file, the reader must look at its end alone.
    HeaderFields whole = readHeader(data, size);
    require(whole.stamped == fields.stamped &&
            memcmp(whole.imageNumber, fields.imageNumber, sizeof whole.imageNumber) == 0 &&
            memcmp(whole.checksum, fields.checksum, sizeof whole.checksum) == 0 &&
            whole.boardId == fields.boardId && whole.imageType == fields.imageType);

    bool magic = size >= kHeaderSize && memcmp(data + size - kHeaderSize, "UB_F", 4) == 0;
    require(fields.stamped == magic);
    if (!fields.stamped) {
        require(judge(fields, 0) == ImageStatus::NotStamped);
        return 0;
    }
    const uint8_t *header = data + size - kHeaderSize;
    require(strcmp(fields.imageNumber, "UB_F") == 0);
    require(memcmp(fields.checksum, header + kChecksumOffset, kChecksumDigits) == 0);
    require(fields.checksum[kChecksumDigits] == '\0');
    require(fields.boardId == littleEndian(header + kBoardIdOffset));
    require(fields.imageType == header[kImageTypeOffset]);

    size_t length = size - kHeaderSize;
    uint32_t crc = crc32Routine(Crc32Path::Bytewise)(0, data, length);
    for (Crc32Path path : {Crc32Path::Sliced, Crc32Path::Clmul, Crc32Path::WideClmul})
        if (Crc32Routine routine = crc32Routine(path))
            require(routine(0, data, length) == crc);

    char digits[kChecksumDigits + 1];
    checksumDigits(crc, digits);
    ImageStatus status = judge(fields, crc);
    bool matches = memcmp(digits, fields.checksum, kChecksumDigits) == 0;
    require(status == (matches ? ImageStatus::Valid : ImageStatus::BadChecksum));
    require(strcmp(statusName(status), matches ? "valid" : "bad-checksum") == 0);

    // The header that fwstamp would write over this image reads back valid.
    unsigned char built[kHeaderSize];
    buildHeader(crc, built);
    HeaderFields rebuilt = readHeader(built, kHeaderSize);
    require(rebuilt.stamped && rebuilt.boardId == kBoardId && rebuilt.imageType == 'F');
    require(judge(rebuilt, crc) == ImageStatus::Valid);
    return 0;
}
