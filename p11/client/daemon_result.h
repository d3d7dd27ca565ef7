#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

// The one mapping of a daemon reply code (CMDR_) to a PKCS#11 return code.
// The direct and extra token commands are the exception: their callers pass
// the daemon's code on unmapped. Anything unknown, including 10 from a failed
// qvCCommander::Exec, becomes CKR_FUNCTION_FAILED.
CK_RV MapDaemonResult(uint32_t daemonCode);
