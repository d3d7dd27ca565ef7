/*
 * Passes the printf-style message to the shared logger's VWrite at error level.
 */
#include "tsp/driver_log.h"

#include <stdarg.h>

#include "runtime/msg_log.h"

void TspLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  get_msg_logger()->VWrite(kTspLogTag, MSGLOG_LEVEL_ERROR, format, args);
  va_end(args);
}
