#pragma once

#include <cstdint>

#include <p11-kit/pkcs11.h>

// The one mapping of a daemon reply code (CMDR_) to a PKCS#11 return code.
// The direct and extra token commands are the exception: their callers pass
// the daemon's code on unmapped. A command the card did not complete (its
// exchange failed, or the card answered a status that is none of the
// command's own verdicts) comes back as CMDR_GENERAL_ERROR and becomes
// CKR_DEVICE_ERROR: the token failed one command, the module goes on. An
// exchange that got no reply (qvCCommander::EXEC_FAILED) becomes
// CKR_DEVICE_ERROR too; where the module must tell the two apart it asks
// qvCCommander::DaemonLostInTransaction. Anything unknown becomes
// CKR_FUNCTION_FAILED.
CK_RV MapDaemonResult(uint32_t daemonCode);
