// Number conversions with the results of glibc's formatted input on every
// system, faster on the plain forms that make up nearly every drawing and
// model information file. A decimal real goes to the standard library's
// exact conversion (std::from_chars), wrapped for what formatted input adds
// to it. MinGW's scanf reads some decimal numbers otherwise, so it is used
// only where the two agree: hexadecimal fields of the rarer forms.
#ifndef VXMEND_TEXT_SCAN_NUMBER_H_
#define VXMEND_TEXT_SCAN_NUMBER_H_

#include <cstddef>

// As glibc's sscanf(text, "%d", value) == 1. A number beyond the int range
// keeps the low 32 bits of its value saturated to 64 bits, as glibc stores
// it (MinGW's scanf saturates at the int range instead).
bool scanInt(const char* text, int* value);

// As glibc's sscanf(text, "%lf%n", value, used) == 1: the same characters
// taken, the same value (strtod's, rounded once; MinGW's scanf rounds some
// decimals twice and takes "0xp1" for zero). *used, when asked for, is the
// count of characters taken, blanks before the number included.
bool scanReal(const char* text, double* value, size_t* used = nullptr);
// The same on a text of length characters, text[length] being a NUL: a
// line whose length is known.
bool scanReal(const char* text, size_t length, double* value, size_t* used = nullptr);

// As sscanf(text, "%llx%n", value, used) == 1 (glibc and MinGW read it
// alike, even past 64 bits, where both saturate), but that a minus sign
// before a nonzero value gives ULLONG_MAX: a negative field wraps around 64
// bits and may land on a small value ("-FFFFFFFFFFFFFFFF" reads 1), so it
// fits no 32-bit field. *used, when asked for, counts blanks before the
// number too.
bool scanHex(const char* text, unsigned long long* value, size_t* used = nullptr);

#endif  // VXMEND_TEXT_SCAN_NUMBER_H_
