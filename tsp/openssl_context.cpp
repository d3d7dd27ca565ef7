/*
 * Keeps one OpenSSL library context, created on first call and freed at static destruction.
 */
#include "tsp/openssl_context.h"

#include <openssl/crypto.h>

namespace {

struct LibCtx {
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  ~LibCtx() { OSSL_LIB_CTX_free(ctx); }
};

}  // namespace

OSSL_LIB_CTX* DriverLibCtx() {
  static LibCtx libCtx;
  return libCtx.ctx;
}
