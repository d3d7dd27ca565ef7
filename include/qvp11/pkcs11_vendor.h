// The module's PKCS#11 codes beyond the standard: the token's own block
// ciphers, SSF33 and SCB2 (16-byte blocks, computed only by the token), and
// the key containers that group a key pair with its certificate.
#pragma once

#include <cstddef>

#include <p11-kit/pkcs11.h>

constexpr CK_MECHANISM_TYPE CKM_SSF33_CBC = 0x80000023;
constexpr CK_MECHANISM_TYPE CKM_SSF33_ECB = 0x80000024;
constexpr CK_MECHANISM_TYPE CKM_SSF33_CBC_PAD = 0x80000025;
constexpr CK_MECHANISM_TYPE CKM_SCB2_CBC = 0x8000002A;
constexpr CK_MECHANISM_TYPE CKM_SCB2_ECB = 0x8000002B;
constexpr CK_MECHANISM_TYPE CKM_SCB2_CBC_PAD = 0x8000002C;
// Key types of the two block ciphers (the numbers of their key generation).
constexpr CK_KEY_TYPE CKK_SSF33 = 0x80000021;
constexpr CK_KEY_TYPE CKK_SCB2 = 0x80000028;
// Their key generation, which only a token that lists it offers.
constexpr CK_MECHANISM_TYPE CKM_SSF33_KEY_GEN = 0x80000021;
constexpr CK_MECHANISM_TYPE CKM_SCB2_KEY_GEN = 0x80000028;

// The name of the key container an RSA key or a certificate belongs to. An
// application passes it as QV_CONTAINER_NAME_PREFIX followed by the name;
// it reads back as the name and a terminating NUL.
constexpr CK_ATTRIBUTE_TYPE CKA_CONTAINER_NAME = 0x804F4B59;
constexpr char QV_CONTAINER_NAME_PREFIX[] = "7A3C915E-0B4D-4E2F-A861-5D09C3F7B24E";
constexpr size_t QV_CONTAINER_NAME_PREFIX_LEN = sizeof QV_CONTAINER_NAME_PREFIX - 1;
static_assert(QV_CONTAINER_NAME_PREFIX_LEN == 36, "the prefix is a GUID in its 36-character form");

// A container of that name exists already; no container of that name exists.
constexpr CK_RV CKR_CONTAINER_EXISTS = 0x8043544E;
constexpr CK_RV CKR_CONTAINER_NOT_FOUND = 0x8043544F;
