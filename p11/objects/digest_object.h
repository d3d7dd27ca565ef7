// The message digests the sessions compute (C_Digest, and the hash of the
// hash-then-sign mechanisms), and the SHA-1 of container names. A session
// owns one digest object per operation: Init, any number of Updates, one
// Final. MD5 and SHA-1 come from OpenSSL (the module's own library context);
// MD2, which Debian's OpenSSL leaves out, from nettle. Every state is wiped
// when the object goes away.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nettle/md2.h>
#include <openssl/types.h>

class CDigestObj {
 public:
  virtual ~CDigestObj() = default;
  CDigestObj(const CDigestObj&) = delete;
  CDigestObj& operator=(const CDigestObj&) = delete;

  // Starts a new digest; 1 on success, 0 when the library fails.
  virtual int Init() = 0;
  // Hashes more data (null only with length 0); 1 on success, 0 on failure
  // or before Init.
  virtual int Update(const uint8_t* pData, size_t length) = 0;
  // Writes GetDigestLength() bytes to pOut, or nothing when pOut is null.
  // A new Init is needed before the next digest. 1 on success, 0 on failure.
  virtual int Final(uint8_t* pOut) = 0;
  virtual size_t GetDigestLength() const = 0;

 protected:
  CDigestObj() = default;
};

class CMD2Obj : public CDigestObj {
 public:
  CMD2Obj();
  ~CMD2Obj() override;
  int Init() override;
  int Update(const uint8_t* pData, size_t length) override;
  int Final(uint8_t* pOut) override;
  size_t GetDigestLength() const override { return MD2_DIGEST_SIZE; }

 private:
  md2_ctx m_Context;
  bool m_bStarted = false;
};

// A digest of OpenSSL's, by name.
class CEvpDigestObj : public CDigestObj {
 public:
  ~CEvpDigestObj() override;
  int Init() override;
  int Update(const uint8_t* pData, size_t length) override;
  int Final(uint8_t* pOut) override;
  size_t GetDigestLength() const override { return m_Length; }

 protected:
  CEvpDigestObj(const char* szName, size_t length);

 private:
  const char* m_szName;
  size_t m_Length;
  EVP_MD* m_pMd = nullptr;
  EVP_MD_CTX* m_pContext = nullptr;
  bool m_bStarted = false;
};

class CMD5Obj : public CEvpDigestObj {
 public:
  CMD5Obj() : CEvpDigestObj("MD5", 16) {}
};

class CSHA1Obj : public CEvpDigestObj {
 public:
  CSHA1Obj() : CEvpDigestObj("SHA1", 20) {}
};
