// SPDX-License-Identifier: MIT
// The 20-byte image header that fwstamp appends to a firmware image and
// fwinfo reads back, and the streamed checksum of the image before it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kHeaderSize = 20;
constexpr uint32_t kBoardId = 0x00053187;

// Offsets of the fields within the header.
constexpr size_t kChecksumOffset = 4;
constexpr size_t kChecksumDigits = 8;
constexpr size_t kBoardIdOffset = 12;
constexpr size_t kImageTypeOffset = 16;

// The header over an image whose checksum is `checksum`.
void buildHeader(uint32_t checksum, unsigned char (&header)[kHeaderSize]);

// The checksum as the header writes it: 8 lower-case hexadecimal digits and a
// terminator.
void checksumDigits(uint32_t checksum, char (&digits)[kChecksumDigits + 1]);

enum class ImageStatus { Valid, BadChecksum, NotStamped, Unreadable };

// The word that fwinfo prints for a status.
const char *statusName(ImageStatus status);

// What the last 20 bytes of a file say, read without trusting them.
struct HeaderFields {
    bool stamped = false; // the file holds a header that starts with the image number
    char imageNumber[5] = {};
    char checksum[kChecksumDigits + 1] = {};
    uint32_t boardId = 0;
    unsigned char imageType = 0;
};

// Reads the header from the end of a file: `tail` holds its last `size`
// bytes, of which the last kHeaderSize are the header; fewer mean no header.
HeaderFields readHeader(const unsigned char *tail, size_t size);

// Whether the stored checksum is the one computed over the image before it.
ImageStatus judge(const HeaderFields &fields, uint32_t computed);

// Reads exactly `length` bytes at `offset`. Gives 0, the errno of a failed
// read, or -1 when the file ended first.
int readAt(int fd, unsigned char *data, size_t length, uint64_t offset);

// Reads the first `length` bytes of the file in chunks of a fixed size and
// gives their checksum through `crc`. Gives 0, ENOMEM when there is no memory
// for a chunk, or what readAt gives for a chunk.
int checksumStream(int fd, uint64_t length, uint32_t *crc);
