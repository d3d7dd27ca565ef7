// The module's own OpenSSL library context. The module runs inside
// applications that may use OpenSSL themselves; it fetches its algorithms
// from a context of its own and never loads anything into the application's
// default one.
#pragma once

#include <openssl/types.h>

// The context, made with the default provider on first use (thread-safe) and
// kept for the life of the process; null when it cannot be made.
OSSL_LIB_CTX* ModuleLibCtx();
