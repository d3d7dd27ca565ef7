// PKCS#1 version 1.5 block formatting for the token's raw RSA operation.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Formats 00 01 FF..FF 00 data into an n-byte block (signing). False when the
// data are longer than n - 11.
bool Pkcs1PadType1(uint8_t* block, size_t n, const uint8_t* data, size_t dataLen);

// Checks an n-byte decrypted block 00 02 PS 00 M (PS at least 8 non-zero
// bytes) and returns where M starts and its length; false when the block is
// not of that form.
bool Pkcs1UnpadType2(const uint8_t* block, size_t n, size_t* messageOffset, size_t* messageLen);
