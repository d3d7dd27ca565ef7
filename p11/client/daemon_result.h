#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

// The one mapping of a daemon reply code (CMDR_) to a PKCS#11 return code.
// The direct and extra token commands are the exception: their callers pass
// the daemon's code on unmapped. An exchange that got no reply
// (qvCCommander::EXEC_FAILED) becomes CKR_DEVICE_ERROR, which no reply code
// maps to; anything unknown becomes CKR_FUNCTION_FAILED.
CK_RV MapDaemonResult(uint32_t daemonCode);
