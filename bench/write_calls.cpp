/*
 * Scans /proc/self/io for the syscw: entry and returns its value, or 0 if absent.
 */
#include "bench/write_calls.h"

#include <fstream>
#include <string>

uint64_t WriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value)
    if (name == "syscw:") return value;
  return 0;
}
