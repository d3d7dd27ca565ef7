// The RC2 mechanism parameters of PKCS#11, which p11-kit's header does not
// carry, in the standard's native layout: an application hands them over as
// its compiler lays them out (16 bytes for CK_RC2_CBC_PARAMS on LP64).
#pragma once

#include <p11-kit/pkcs11.h>

// CKM_RC2_ECB: the effective key bits.
typedef CK_ULONG CK_RC2_PARAMS;

// CKM_RC2_CBC and CKM_RC2_CBC_PAD: the effective key bits and the IV.
struct CK_RC2_CBC_PARAMS {
  CK_ULONG ulEffectiveBits;
  CK_BYTE iv[8];
};
static_assert(sizeof(CK_RC2_CBC_PARAMS) == sizeof(CK_ULONG) + 8, "no padding beyond the IV's alignment");
