// How an entry point of the module (an exported C_ function, an entry of the
// extension table) runs its twin: nothing thrown leaves through it (an
// escaping exception is logged and answered CKR_GENERAL_ERROR), and a
// non-zero result is logged with its name ("C_Sign() return 0x%lX [%s]",
// tag "P11_OUT") unless it is the one code the function gives in normal use.
// Each call counts itself in the library context while it runs
// (CPKContext::CallScope), for the take-down at exit. The extension table's
// entries answer the module's own codes (pkcs11_vendor.h), which management
// tools know; a C_ function answers none, as no PKCS#11 application knows
// them: a vendor-defined code that reaches its boundary is logged and
// answered CKR_FUNCTION_FAILED.
#pragma once

#include <atomic>

#include <p11-kit/pkcs11.h>

#include "p11/api/pkcs11_context.h"
#include "p11/api/return_code_names.h"
#include "runtime/c_boundary.h"
#include "runtime/msg_log.h"

template <typename Twin>
CK_RV ExportedExtension(const char* function, Twin&& twin, CK_RV ulQuietResult = CKR_OK) {
  const CPKContext::CallScope call;
  const CK_RV rv = CatchAtCBoundary("P11_OUT", function, CK_RV{CKR_GENERAL_ERROR}, twin);
  if (rv != CKR_OK && rv != ulQuietResult) {
    const char* name = CkrName(rv);
    MsgLogError("P11_OUT", "%s() return 0x%lX [%s]", function, static_cast<unsigned long>(rv), name);
  }
  return rv;
}

// A test's look at what the C_ functions answer: the observer is called
// with the function's name and its answer, on the calling thread, for every
// call that runs its twin. Set it only while no call runs; null ends it.
using AnswerObserver = void (*)(const char* function, CK_RV rv);
inline std::atomic<AnswerObserver>& AnswerObserverOfCalls() {
  static std::atomic<AnswerObserver> observer{nullptr};
  return observer;
}
inline void SetAnswerObserver(AnswerObserver observer) { AnswerObserverOfCalls().store(observer); }

template <typename Twin>
CK_RV Exported(const char* function, Twin&& twin, CK_RV ulQuietResult = CKR_OK) {
  CK_RV rv = ExportedExtension(function, twin, ulQuietResult);
  if (rv >= CKR_VENDOR_DEFINED) rv = CKR_FUNCTION_FAILED;
  if (const AnswerObserver observer = AnswerObserverOfCalls().load(std::memory_order_relaxed)) observer(function, rv);
  return rv;
}
