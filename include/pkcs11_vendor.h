// The module's PKCS#11 codes beyond the standard: the token's own block
// ciphers, SSF33 and SCB2 (16-byte blocks, computed only by the token).
#pragma once

#include <p11-kit/pkcs11.h>

constexpr CK_MECHANISM_TYPE CKM_SSF33_ECB = 0x80000024;
constexpr CK_MECHANISM_TYPE CKM_SCB2_ECB = 0x8000002B;
