// The OpenSSL library context of the driver: algorithms are fetched from it,
// never from the context of the process that loaded the driver.
#pragma once

#include <openssl/types.h>

// Created on first use, freed when the library is unloaded; null when OpenSSL
// could not create it.
OSSL_LIB_CTX* DriverLibCtx();
