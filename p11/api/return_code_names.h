#pragma once

#include <p11-kit/pkcs11.h>

// The name of a PKCS#11 version 2.11 return code for log lines: its standard
// name, null for CKR_OK, and "N/A (Unknown PKCS#11 error code)" for any
// other value (the module's vendor codes among them).
const char* CkrName(CK_RV rv);
