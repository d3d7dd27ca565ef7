/*
 * Writes only error-level messages, forwarding the variable arguments to vprintf on standard
 * output.
 */
#include "setup/setup_messages.h"

#include <stdarg.h>
#include <stdio.h>

void PrintMessage(int level, const char* format, ...) {
  if (level != kMessageLevelError) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}
