/*
 * Reads another process's thread count, resident memory and open descriptors from /proc.
 */
#include "tests/support/process_holdings.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace qvtest {

namespace {

// The number after a field name ("Threads:", "VmRSS:") in /proc/PID/status.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  // -1 when the file cannot be opened or the field is absent.
  return -1;
}

}  // namespace

int ThreadsOf(pid_t pid) { return static_cast<int>(StatusField(pid, "Threads:")); }

long ResidentKbOf(pid_t pid) { return StatusField(pid, "VmRSS:"); }

int DescriptorsOf(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

}  // namespace qvtest
