#pragma once
// The bulk number reader of the bicluster file: it turns a block of text into numbers 64 bytes
// at a time, judging all 64 at once as digits, blanks and line feeds, so that neither the
// length of a number nor the end of a line costs a branch that the processor can mispredict.
// It takes only the plain case, which is every byte a miner writes: numbers of one to eight
// digits without a sign, between blanks and line feeds. Whatever else it meets it leaves to the
// caller's token reader, which judges it, and goes on when asked again.

#include <cstddef>
#include <cstdint>

// Bytes that scan_plain_numbers needs past the place where it looks at a number.
constexpr size_t kPlainScanMargin = 72;

// Reads numbers from `at` on into `out`, at most `most` of them, and returns where it stopped:
// after the white space byte that ends the last number it read, or `at` itself when it read
// none. It stops before a number of more than eight digits, before any byte other than a digit,
// a blank or a line feed, after `most` numbers, and where fewer than kPlainScanMargin bytes are
// left before `end`; it reads nothing at or after `end`. `at` must not lie inside a number
// (it is the file's first byte or follows white space). `produced` receives the count.
const unsigned char* scan_plain_numbers(const unsigned char* at, const unsigned char* end,
                                        int32_t* out, size_t most, size_t& produced);
