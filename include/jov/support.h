// Stream support: tracked block transfers, which keep original_size and
// data_crc, and the bit writer and reader of the packed stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jov/common.h"
#include "jov/transport.h"

namespace jov {

// One block read from a plain stream; adds the bytes delivered to
// original_size and folds them into data_crc. Returns the number read.
std::uint16_t read_plain_tracked(std::uint8_t* buffer, std::uint16_t count, std::FILE* stream);
// One block write to a plain stream; a short write ends the run with
// "Can't write". Folds the bytes into data_crc.
void write_plain_tracked(const std::uint8_t* buffer, std::uint16_t count, std::FILE* stream);
// Writes through the seven-bit encoder and folds the bytes into data_crc.
void write_archive_tracked(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream);

// Bit streams, most significant bit first. Writer: pending_byte is the byte
// being filled, pending_bits its free low positions (8 = empty). Reader:
// bit_window holds the next 16 bits (bit 15 first), pending_byte the last
// byte fetched and pending_bits its bits not yet moved into the window.
extern std::uint16_t bit_window;
extern std::uint16_t pending_byte;
extern std::int16_t pending_bits;

void start_bit_writer();
// Appends the n (0..16) low bits of value; bits above them must be zero.
// A completed byte goes to archive_out only while packed_size < original_size;
// otherwise it is dropped and incompressible is set.
void write_bits(int n, std::uint16_t value);

// Fetches from archive_in at most packed_size bytes; zero bits after them.
void start_bit_reader();
std::uint16_t read_bits(int n);
void advance_bits(int n);

}  // namespace jov
