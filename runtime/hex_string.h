#pragma once

#include <stdint.h>

// Writes length bytes of data as upper-case hexadecimal, two characters per
// byte, into text, whose capacity *size gives; a terminator follows only when
// *size leaves room for it. On success *size becomes 2 * length. False, with
// text and *size untouched, for a missing argument, a negative or overflowing
// length, or a capacity below 2 * length.
bool BinToHexString(const unsigned char* data, int32_t length, char* text, int32_t* size);
