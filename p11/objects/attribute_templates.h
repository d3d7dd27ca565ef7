// The attribute template of each object class for each token file-system
// version (the FAT8 format version of the token's volumes). A class that
// cannot be laid out on a version gets null, and the refusal is logged under
// "P11_IN":
//   - certificates, data objects, secret and RSA keys: only the versions
//     0x02020354, 0x02030001 and 0x02030002 ("unknown file system type!");
//   - SCB2 and SSF33 keys: not on 0x02020354, the Okyra7100's format;
//   - DSA and Diffie-Hellman keys: one template on every version.
// On 0x02020354 CKA_TOKEN and CKA_PRIVATE are in part 1, elsewhere in part 0
// beside CKA_CLASS; the DSA and Diffie-Hellman templates keep them in part 0
// on every version.
#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

#include "p11/objects/attribute_template.h"

const ObjectTemplate* CertificateTemplate(uint32_t ulFSType);
const ObjectTemplate* DataObjectTemplate(uint32_t ulFSType);
// The secret-key template of that key type: CKK_DES, CKK_DES2, CKK_DES3,
// CKK_RC2, CKK_RC4, CKK_GENERIC_SECRET, CKK_SCB2 or CKK_SSF33.
const ObjectTemplate* SecretKeyTemplate(CK_KEY_TYPE keyType, uint32_t ulFSType);
// The private-key template of 0x02030001 has no private components.
const ObjectTemplate* RsaKeyTemplate(bool bPrivate, uint32_t ulFSType);
const ObjectTemplate* DsaKeyTemplate(bool bPrivate);
const ObjectTemplate* DhKeyTemplate(bool bPrivate);
