/*
 * Wraps an MD2 digest in Init, Update and Final, wiping the context on construction and
 * destruction; Init must run first, and Final ends the run.
 */
#include <openssl/crypto.h>

#include "p11/objects/digest_object.h"

CMD2Obj::CMD2Obj() { OPENSSL_cleanse(&m_Context, sizeof m_Context); }

CMD2Obj::~CMD2Obj() { OPENSSL_cleanse(&m_Context, sizeof m_Context); }

int CMD2Obj::Init() {
  md2_init(&m_Context);
  m_bStarted = true;
  return 1;
}

int CMD2Obj::Update(const uint8_t* pData, size_t length) {
  if (!m_bStarted || (pData == nullptr && length != 0)) return 0;
  if (length != 0) md2_update(&m_Context, length, pData);
  return 1;
}

int CMD2Obj::Final(uint8_t* pOut) {
  if (!m_bStarted) return 0;
  // A null output writes nothing and leaves the run open.
  if (pOut == nullptr) return 1;
  md2_digest(&m_Context, MD2_DIGEST_SIZE, pOut);
  m_bStarted = false;
  return 1;
}
