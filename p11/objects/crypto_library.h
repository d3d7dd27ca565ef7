// The module's own OpenSSL library context. The module runs inside
// applications that may use OpenSSL themselves; it fetches its algorithms
// from a context of its own and never loads anything into the application's
// default one.
#pragma once

#include <openssl/types.h>

// The context, made on first use (thread-safe) and kept for the life of the
// process, with the default provider and the legacy provider (single DES,
// RC2 and RC4) loaded into it alone. Null when the context or its default
// provider cannot be had; a legacy provider that cannot be loaded is logged
// once, and only the algorithms it carries are then missing.
OSSL_LIB_CTX* ModuleLibCtx();
