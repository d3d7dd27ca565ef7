// OpenSSL (in its default library context, apart from the module's) as the
// judge of the module's signatures, and the maker of signatures the module
// verifies: RSA with PKCS#1 v1.5 over a hash or over the data itself, raw
// RSA, and DSA in the module's 40-byte form (r then s, each 20 bytes least
// significant first). MD2, which OpenSSL leaves out, is hashed with nettle.
#pragma once

#include <p11-kit/pkcs11.h>

#include "p11/objects/tests/test_key_material.h"

namespace sigtest {

using keytest::Bytes;
using keytest::RsaKey;

// The PKCS #1 DigestInfo of the data for CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS
// or CKM_SHA1_RSA_PKCS; for CKM_RSA_PKCS and CKM_RSA_X_509 the data itself.
Bytes SignedBlockOf(CK_MECHANISM_TYPE mechanism, const Bytes& data);
// The oracle's signature of the data under the RSA mechanism (raw: the data
// right-aligned in a block of the modulus length).
Bytes OracleRsaSign(const RsaKey& key, CK_MECHANISM_TYPE mechanism, const Bytes& data);
// Whether the signature is the key's for the data under the RSA mechanism;
// the hash mechanisms through EVP_DigestVerify where OpenSSL has the hash.
bool OracleRsaVerifies(const RsaKey& key, CK_MECHANISM_TYPE mechanism, const Bytes& data, const Bytes& signature);

// A DSA key over the test domain parameters (keytest::DsaP ...).
struct DsaKey {
  Bytes x, y;
};
const DsaKey& Dsa();
// The oracle's DSA signature of a 20-byte hash, in the module's form.
Bytes OracleDsaSign(const DsaKey& key, const Bytes& hash);
// Whether a signature in the module's form is the key's for the hash.
bool OracleDsaVerifies(const DsaKey& key, const Bytes& hash, const Bytes& signature);

}  // namespace sigtest
