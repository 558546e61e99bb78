// SPDX-License-Identifier: MIT
#include "image_header.h"

#include "crc32.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The header's first 4 bytes are these characters, without the terminator, and readHeader counts a
// file as stamped only when its last 20 bytes start with them.
constexpr char kImageNumber[] = "UB_F";
constexpr unsigned char kImageType = 'F';

// Large enough to keep the read calls few, small enough to stay in the cache
// between the read and the checksum.
constexpr size_t kChunk = size_t(256) << 10;

// The chunk buffer, freed on every path; plain malloc keeps the C++ runtime
// library out of fwstamp.
class Chunk {
  public:
    // data_ is null when malloc fails, and checksumStream checks for that before any read. Copying
    // is deleted so that no two Chunks free the same buffer.
    Chunk() : data_(static_cast<unsigned char *>(malloc(kChunk))) {}
    ~Chunk() { free(data_); }
    Chunk(const Chunk &) = delete;
    Chunk &operator=(const Chunk &) = delete;
    unsigned char *data() const { return data_; }

  private:
    unsigned char *data_;
};

} // namespace

// Digits go most significant first: for 0x1A2B3C4D, i=0 shifts by 28 and takes "1", and i=7 shifts
// by 0 and takes "d", giving "1a2b3c4d".
void checksumDigits(uint32_t checksum, char (&digits)[kChecksumDigits + 1]) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < kChecksumDigits; ++i)
        digits[i] = hex[(checksum >> (4 * (kChecksumDigits - 1 - i))) & 0xF];
    digits[kChecksumDigits] = '\0';
}

void buildHeader(uint32_t checksum, unsigned char (&header)[kHeaderSize]) {
    // Zeroing first leaves the bytes after the image type, offsets 17 to 19, as zero.
    memset(header, 0, kHeaderSize);
    memcpy(header, kImageNumber, 4);
    char digits[kChecksumDigits + 1];
    checksumDigits(checksum, digits);
    memcpy(header + kChecksumOffset, digits, kChecksumDigits);
    for (size_t i = 0; i < 4; ++i)
        header[kBoardIdOffset + i] = static_cast<unsigned char>(kBoardId >> (8 * i));
    header[kImageTypeOffset] = kImageType;
}

const char *statusName(ImageStatus status) {
    switch (status) {
    case ImageStatus::Valid:
        return "valid";
    case ImageStatus::BadChecksum:
        return "bad-checksum";
    case ImageStatus::NotStamped:
        return "not-stamped";
    case ImageStatus::Unreadable:
        return "unreadable";
    }
    // This is reached only for a value outside the four enumerators.
    return "unreadable";
}

HeaderFields readHeader(const unsigned char *tail, size_t size) {
    HeaderFields fields;
    if (size < kHeaderSize)
        return fields;
    // tail points to the last `size` bytes, so stepping forward size - 20 lands on the header's
    // first byte.
    tail += size - kHeaderSize;
    if (memcmp(tail, kImageNumber, 4) != 0)
        return fields;
    fields.stamped = true;
    memcpy(fields.imageNumber, tail, 4);
    memcpy(fields.checksum, tail + kChecksumOffset, kChecksumDigits);
    for (size_t i = 0; i < 4; ++i)
        fields.boardId |= uint32_t(tail[kBoardIdOffset + i]) << (8 * i);
    fields.imageType = tail[kImageTypeOffset];
    return fields;
}

ImageStatus judge(const HeaderFields &fields, uint32_t computed) {
    if (!fields.stamped)
        return ImageStatus::NotStamped;
    char digits[kChecksumDigits + 1];
    checksumDigits(computed, digits);
    // Only the digits fwstamp writes count: upper-case digits are another
    // header, not this one.
    return memcmp(digits, fields.checksum, kChecksumDigits) == 0 ? ImageStatus::Valid
                                                                 : ImageStatus::BadChecksum;
}

int readAt(int fd, unsigned char *data, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        // pread leaves the file offset alone, so a short read just loops and asks for the rest at
        // offset + done.
        ssize_t n = pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // End of file before `length` bytes gives -1, which no errno value can be, since those are
        // positive.
        if (n == 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int checksumStream(int fd, uint64_t length, uint32_t *crc) {
    Chunk chunk;
    if (chunk.data() == nullptr)
        return ENOMEM;
    // The advice is only a hint, so its result is ignored.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint32_t register_ = 0;
    for (uint64_t offset = 0; offset < length;) {
        // For a 600 KiB length the reads are 256, 256 and then 88 KiB. Each crc32 call continues
        // from the value the previous chunk gave.
        size_t want = length - offset < kChunk ? static_cast<size_t>(length - offset) : kChunk;
        if (int error = readAt(fd, chunk.data(), want, offset))
            return error;
        register_ = crc32(register_, chunk.data(), static_cast<int32_t>(want));
        offset += want;
    }
    *crc = register_;
    return 0;
}
