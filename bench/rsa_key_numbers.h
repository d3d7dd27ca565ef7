// One RSA-1024 key for the benchmarks, its numbers as PKCS#11 attributes
// carry them, so every module under test signs with the same key.
#pragma once

#include <cstdint>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace qvbench {

struct RsaKeyNumbers {
  using Bytes = std::vector<uint8_t>;
  // Unsigned big-endian.
  Bytes n, e, d, p, q, dmp1, dmq1, iqmp;

  // A fresh key made with OpenSSL; empty numbers when it makes none.
  static RsaKeyNumbers Generate1024();
  ~RsaKeyNumbers();

  // The private key's template: the class, the key type, every number and
  // the extra entries (CKA_TOKEN, CKA_LABEL ...). The entries point into
  // this object and `extra`.
  std::vector<CK_ATTRIBUTE> PrivateTemplate(const std::vector<CK_ATTRIBUTE>& extra) const;
  // The public key's: class, key type, n and e, and the extra entries.
  std::vector<CK_ATTRIBUTE> PublicTemplate(const std::vector<CK_ATTRIBUTE>& extra) const;
};

}  // namespace qvbench
