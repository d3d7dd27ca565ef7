/*
 * Builds the module's private OpenSSL context once: the default provider is required, the legacy
 * provider is optional, and the static local makes every later call return the same pointer, null
 * included.
 */
#include "p11/objects/crypto_library.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "runtime/msg_log.h"

namespace {

OSSL_LIB_CTX* MakeContext() {
  OSSL_LIB_CTX* pContext = OSSL_LIB_CTX_new();
  if (pContext == nullptr) return nullptr;
  if (OSSL_PROVIDER_load(pContext, "default") == nullptr) {
    OSSL_LIB_CTX_free(pContext);
    return nullptr;
  }
  if (OSSL_PROVIDER_load(pContext, "legacy") == nullptr)
    MsgLogError("P11_IN", "OpenSSL's legacy provider cannot be loaded: no single DES, RC2 or RC4");
  return pContext;
}

}  // namespace

OSSL_LIB_CTX* ModuleLibCtx() {
  static OSSL_LIB_CTX* const pContext = MakeContext();
  return pContext;
}
