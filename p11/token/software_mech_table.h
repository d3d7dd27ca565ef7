// The mechanisms the module performs itself, in software, as the records a
// token reports its own mechanisms in. The flags of a row are the operations
// the module serves with that mechanism, no more: it wraps only under the RSA
// mechanisms and unwraps under them and CKM_DES3_CBC (a PKCS#8 RSA private
// key), so the other block-cipher modes only encrypt and decrypt. The
// key-size unit of a row is the one that mechanism's key-size check uses.
// Shared by the token access object, which merges it with the token's list,
// and by the object model, whose key-size checks read the same rows.
#pragma once

#include <cstddef>

#include "library_interfaces/tsp_interface.h"

inline constexpr TOKEN_MECH_INFO g_SoftwareMechTable[] = {
    {0x0000, 512, 2048, 0x10000},  // CKM_RSA_PKCS_KEY_PAIR_GEN: generate key pair
    {0x0001, 512, 2048, 0x67B00},  // CKM_RSA_PKCS: encrypt, decrypt, sign (recover), verify (recover), wrap, unwrap
    {0x0004, 512, 2048, 0x2800},   // CKM_MD2_RSA_PKCS: sign, verify
    {0x0005, 512, 2048, 0x2800},   // CKM_MD5_RSA_PKCS
    {0x0006, 512, 2048, 0x2800},   // CKM_SHA1_RSA_PKCS
    {0x0200, 0, 0, 0x400},         // CKM_MD2: digest
    {0x0210, 0, 0, 0x400},         // CKM_MD5
    {0x0220, 0, 0, 0x400},         // CKM_SHA_1
    {0x0111, 8, 2048, 0x300},      // CKM_RC4: encrypt, decrypt
    {0x0101, 8, 1024, 0x300},      // CKM_RC2_ECB: encrypt, decrypt
    {0x0102, 8, 1024, 0x300},      // CKM_RC2_CBC
    {0x0121, 8, 8, 0x300},         // CKM_DES_ECB
    {0x0122, 8, 8, 0x300},         // CKM_DES_CBC
    {0x0132, 24, 24, 0x300},       // CKM_DES3_ECB
    {0x0133, 24, 24, 0x40300},     // CKM_DES3_CBC: encrypt, decrypt, unwrap
    {0x0003, 512, 2048, 0x67B00},  // CKM_RSA_X_509: as CKM_RSA_PKCS
    {0x0011, 512, 1024, 0x2800},   // CKM_DSA: sign, verify
    {0x0010, 512, 1024, 0x10000},  // CKM_DSA_KEY_PAIR_GEN
    {0x0110, 8, 2048, 0x8000},     // CKM_RC4_KEY_GEN: generate
    {0x0100, 8, 1024, 0x8000},     // CKM_RC2_KEY_GEN
    {0x0120, 56, 56, 0x8000},      // CKM_DES_KEY_GEN
    {0x0130, 112, 112, 0x8000},    // CKM_DES2_KEY_GEN
    {0x0131, 168, 168, 0x8000},    // CKM_DES3_KEY_GEN
    {0x0020, 128, 2048, 0x10000},  // CKM_DH_PKCS_KEY_PAIR_GEN
    {0x0021, 128, 2048, 0x80000},  // CKM_DH_PKCS_DERIVE: derive
};

inline constexpr size_t SOFTWARE_MECH_COUNT = sizeof g_SoftwareMechTable / sizeof g_SoftwareMechTable[0];
static_assert(SOFTWARE_MECH_COUNT == 25, "the module performs 25 mechanisms in software");
