#include "p11/objects/crypto_library.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace {

OSSL_LIB_CTX* MakeContext() {
  OSSL_LIB_CTX* pContext = OSSL_LIB_CTX_new();
  if (pContext == nullptr) return nullptr;
  if (OSSL_PROVIDER_load(pContext, "default") == nullptr) {
    OSSL_LIB_CTX_free(pContext);
    return nullptr;
  }
  return pContext;
}

}  // namespace

OSSL_LIB_CTX* ModuleLibCtx() {
  static OSSL_LIB_CTX* const pContext = MakeContext();
  return pContext;
}
