#include "runtime/c_boundary.h"

#include "runtime/msg_log.h"

__attribute__((no_sanitize("null"))) void LogEscapedException(const char* tag, const char* function, const char* what) {
  // The log line itself may fail; a cancellation inside it still unwinds.
  try {
    MsgLogError(tag, "%s: an exception reached the C boundary and was stopped there: %s", function,
                what != nullptr ? what : "(not a standard exception)");
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}
