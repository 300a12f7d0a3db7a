#include "pruner/number_scan.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080u;
constexpr uint64_t kLowSeven = 0x7f7f7f7f7f7f7f7fu;

uint64_t load_eight(const unsigned char* at) {
  uint64_t bytes = 0;
  std::memcpy(&bytes, at, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big)
    bytes = __builtin_bswap64(bytes);
  return bytes;
}

// The high bit of each byte of `bytes` that differs from `value`; exact, since the sum of the
// low seven bits cannot carry into the next byte.
uint64_t bytes_other_than(uint64_t bytes, uint64_t value) {
  uint64_t differ = bytes ^ value;
  return (((differ & kLowSeven) + kLowSeven) | differ) & kHighBits;
}

// The high bits of the eight bytes as eight bits, byte i giving bit i.
uint64_t gather_high_bits(uint64_t high) { return ((high >> 7) * 0x0102040810204080u) >> 56; }

// Bit i set when byte i of the 64 at `at` is a digit; `junk` receives the bytes that are
// neither a digit, a blank nor a line feed.
uint64_t digit_mask(const unsigned char* at, uint64_t& junk) {
  uint64_t digits = 0;
  junk = 0;
  for (int part = 0; part < 8; ++part) {
    uint64_t bytes = load_eight(at + 8 * part);
    // Above 9 once '0' is taken away; bytes of 0x80 and more carry their own high bit.
    uint64_t other = (((bytes ^ 0x3030303030303030u) + 0x7676767676767676u) | bytes) & kHighBits;
    uint64_t bad = other & bytes_other_than(bytes, 0x2020202020202020u) &
                   bytes_other_than(bytes, 0x0a0a0a0a0a0a0a0au);
    digits |= (gather_high_bits(other) ^ 0xffu) << (8 * part);
    junk |= gather_high_bits(bad) << (8 * part);
  }
  return digits;
}

// The value of the `length` digits (1 to 8) at `at`, with bytes to read up to at + 8.
uint32_t digits_value(const unsigned char* at, unsigned length) {
  // Shifted so that the digits end at the top byte, zeros taking the places in front, then
  // combined pairwise: two digits, four, eight.
  uint64_t value = (load_eight(at) ^ 0x3030303030303030u) << (8 * (8 - length));
  value = (value * 10) + (value >> 8);
  value = (((value & 0x000000ff000000ffu) * 0x000f424000000064u) +
           (((value >> 16) & 0x000000ff000000ffu) * 0x0000271000000001u)) >>
          32;
  return static_cast<uint32_t>(value);
}

// The numbers of a window whose bytes are all digits, blanks and line feeds, whose numbers all
// have at most eight digits and end before the window's top, and of which the caller takes all.
int32_t* take_window(const unsigned char* at, uint64_t starts, uint64_t ends, int32_t* out) {
  while (starts != 0) {
    // Neither mask is 0 here (every start has its end), so the bit scan needs no guard for 0,
    // which std::countr_zero adds where the processor's own instruction leaves it undefined.
    unsigned first = static_cast<unsigned>(__builtin_ctzll(starts));
    unsigned last = static_cast<unsigned>(__builtin_ctzll(ends));
    *out++ = static_cast<int32_t>(digits_value(at + first, last - first));
    starts &= starts - 1;
    ends &= ends - 1;
  }
  return out;
}

}  // namespace

const unsigned char* scan_plain_numbers(const unsigned char* at, const unsigned char* end,
                                        int32_t* out, size_t most, size_t& produced) {
  int32_t* const first_out = out;
  while (end - at >= static_cast<ptrdiff_t>(kPlainScanMargin)) {
    uint64_t junk = 0;
    uint64_t digits = digit_mask(at, junk);
    // A number starts at a digit after a non-digit and ends at the non-digit after it; `at` is
    // never inside a number, so bit 0 starts one when it is a digit.
    uint64_t starts = digits & ~(digits << 1);
    uint64_t ends = ~digits & (digits << 1);
    // A number still running at the window's top is read in the next window, from its start.
    unsigned next = 64;
    if ((digits >> 63) != 0) {
      uint64_t gaps = ~digits;
      if (gaps == 0)
        break;  // 64 digits in a row: the token reader judges them
      next = 64 - static_cast<unsigned>(std::countl_zero(gaps));
      starts &= (uint64_t{1} << next) - 1;
    }
    // Runs of nine digits and more, found as the digits whose eight followers are digits too.
    uint64_t long_runs = digits;
    for (int shift = 1; shift <= 8; ++shift) long_runs &= digits >> shift;
    long_runs &= (next == 64 ? ~uint64_t{0} : (uint64_t{1} << next) - 1);
    // A window holds at most 32 numbers; only below that many wanted are they counted.
    size_t wanted = most - static_cast<size_t>(out - first_out);
    if (junk == 0 && long_runs == 0 &&
        (wanted >= 32 || static_cast<size_t>(std::popcount(starts)) <= wanted)) {
      out = take_window(at, starts, ends, out);
      at += next;
      continue;
    }
    // The window's numbers up to the first that is not plain or not wanted.
    unsigned limit = junk != 0 ? static_cast<unsigned>(std::countr_zero(junk)) : 64;
    unsigned stop = 0;  // the end of the last number read in this window
    while (starts != 0) {
      unsigned first = static_cast<unsigned>(std::countr_zero(starts));
      unsigned last = static_cast<unsigned>(std::countr_zero(ends));
      if (first >= limit || last >= limit || last - first > 8 ||
          static_cast<size_t>(out - first_out) == most)
        break;
      *out++ = static_cast<int32_t>(digits_value(at + first, last - first));
      stop = last;
      starts &= starts - 1;
      ends &= ends - 1;
    }
    produced = static_cast<size_t>(out - first_out);
    return stop == 0 ? at : at + stop + 1;
  }
  produced = static_cast<size_t>(out - first_out);
  return at;
}
