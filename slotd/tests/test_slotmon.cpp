// A slot-monitor plug-in for the daemon's tests. It lists a fixed set of
// readers and reports insertions and removals on command: the test writes
// lines into the FIFO named by QV_TEST_SLOTMON_CONTROL,
//   insert <reader index> <ATR in hex> <device id>
//   remove <reader index>
//   extrafail <reader index> <count>   (the next <count> extra-data fetches fail)
// and every command becomes one reported change. While the file named by
// QV_TEST_SLOTMON_HOLD_INIT exists, the plug-in's start waits (a daemon that
// does not come to serve). Compile-time variants give the failure cases of a
// plug-in host.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "library_interfaces/slotmon_interface.h"
#include "slotd/tests/fake_tsp.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// The plug-in's one export (include/library_interfaces/slotmon_interface.h).
PLUGIN_EXPORT uint32_t dllGetInfo(SLOTMON_INFO** info);

namespace {

// What a wait that ends without a change answers.
constexpr uint32_t kTimedOut = 2;

struct Reader {
  std::string name;
  bool present = false;
  std::vector<uint8_t> atr;
  std::string device_id;
  int extra_failures = 0;
};

std::mutex g_mutex;
std::vector<Reader> g_readers;
std::string g_pending;  // control bytes not yet applied
int g_control = -1;
int g_control_writer = -1;  // keeps the FIFO from reporting end-of-file
int g_cancel = -1;          // eventfd: a cancel stays until a wait takes it

std::vector<std::string> ReaderNames() {
#if defined(TEST_SLOTMON_MANY_READERS)
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("KX " + std::to_string(i));
  return names;
#else
  return {"KX 0", "Other reader", "KX 1"};
#endif
}

Reader* FindReader(const char* name) {
  for (Reader& reader : g_readers)
    if (reader.name == name) return &reader;
  return nullptr;
}

// Applies one command line to the readers of the "KX " list.
void Apply(const std::string& line) {
  std::istringstream in(line);
  std::string verb, hex, device;
  size_t index = 0;
  in >> verb >> index;
  std::vector<Reader*> kx;
  for (Reader& reader : g_readers)
    if (reader.name.rfind("KX ", 0) == 0) kx.push_back(&reader);
  if (index >= kx.size()) return;
  Reader& reader = *kx[index];
  if (verb == "insert") {
    in >> hex >> device;
    reader.atr.clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      reader.atr.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    // "\0" in the device id stands for a zero byte.
    reader.device_id.clear();
    for (size_t i = 0; i < device.size(); ++i) {
      if (device.compare(i, 2, "\\0") == 0) {
        reader.device_id.push_back('\0');
        ++i;
      } else {
        reader.device_id.push_back(device[i]);
      }
    }
    reader.present = true;
  } else if (verb == "remove") {
    reader.present = false;
  } else if (verb == "extrafail") {
    in >> reader.extra_failures;
  }
}

uint32_t Init(uint32_t) {
#if defined(TEST_SLOTMON_FAILING_INIT)
  return 1;
#else
  if (const char* hold = std::getenv("QV_TEST_SLOTMON_HOLD_INIT")) {
    while (access(hold, F_OK) == 0) usleep(1000);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_readers.clear();
  for (const std::string& name : ReaderNames()) {
    g_readers.emplace_back();
    g_readers.back().name = name;
  }
  const char* control = std::getenv("QV_TEST_SLOTMON_CONTROL");
  if (control != nullptr) {
    g_control = open(control, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    g_control_writer = open(control, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  g_cancel = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return g_cancel >= 0 ? SLOTMON_OK : 1;
#endif
}

uint32_t Fini(uint32_t) {
  for (int* fd : {&g_control, &g_control_writer, &g_cancel}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  return SLOTMON_OK;
}

uint32_t ListReaders(char* buffer, uint32_t* len) {
  std::string list;
  for (const std::string& name : ReaderNames()) list += name + '\0';
  list += '\0';
  if (buffer == nullptr) {
    *len = static_cast<uint32_t>(list.size());
    return SLOTMON_OK;
  }
  if (*len < list.size()) return 1;
  std::memcpy(buffer, list.data(), list.size());
  return SLOTMON_OK;
}

uint32_t GetExtraData(const char* name, uint8_t* buffer, uint32_t* len) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Reader* reader = FindReader(name);
  if (reader == nullptr || !reader->present) return 1;
  if (buffer == nullptr) {
    *len = static_cast<uint32_t>(reader->device_id.size());
    return SLOTMON_OK;
  }
  if (reader->extra_failures > 0) {
    --reader->extra_failures;
    return 1;
  }
  if (*len < reader->device_id.size()) return 1;
  std::memcpy(buffer, reader->device_id.data(), reader->device_id.size());
  *len = static_cast<uint32_t>(reader->device_id.size());
  return SLOTMON_OK;
}

// Sets the event states; true when some reader differs from what the daemon
// last handled.
bool ReportChanges(SLOTMON_READER_STATE* states, uint32_t count) {
  bool changed = false;
  for (uint32_t i = 0; i < count; ++i) {
    const Reader* reader = FindReader(states[i].szReader);
    if (reader == nullptr) continue;
    const uint32_t now = reader->present ? SLOTMON_STATE_PRESENT : SLOTMON_STATE_EMPTY;
    const uint32_t handled = states[i].ulCurrentState & (SLOTMON_STATE_PRESENT | SLOTMON_STATE_EMPTY);
    states[i].ulEventState = now;
    if (now != handled) {
      states[i].ulEventState |= SLOTMON_STATE_CHANGED;
      changed = true;
    }
    states[i].ulAtrLen = reader->present ? static_cast<uint32_t>(reader->atr.size()) : 0;
    std::memset(states[i].Atr, 0, sizeof states[i].Atr);
    if (reader->present) std::memcpy(states[i].Atr, reader->atr.data(), std::min<size_t>(reader->atr.size(), 64));
  }
  return changed;
}

// Ends without a change after timeout milliseconds (SLOTMON_INFINITE: never).
uint32_t WaitForChange(uint32_t timeout, SLOTMON_READER_STATE* states, uint32_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    uint64_t cancels = 0;
    if (read(g_cancel, &cancels, sizeof cancels) == sizeof cancels) return 1;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (ReportChanges(states, count)) return SLOTMON_OK;
      // One command at a time, so that every command is its own change.
      const size_t newline = g_pending.find('\n');
      if (newline != std::string::npos) {
        Apply(g_pending.substr(0, newline));
        g_pending.erase(0, newline + 1);
        continue;
      }
    }
    int wait = -1;
    if (timeout != SLOTMON_INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return kTimedOut;
      wait = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{g_cancel, POLLIN, 0}, {g_control, POLLIN, 0}};
    poll(fds, g_control >= 0 ? 2 : 1, wait);
    char chunk[256];
    ssize_t got;
    while (g_control >= 0 && (got = read(g_control, chunk, sizeof chunk)) > 0) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_pending.append(chunk, static_cast<size_t>(got));
    }
  }
}

uint32_t Cancel(uint32_t) {
  const uint64_t one = 1;
  return write(g_cancel, &one, sizeof one) == sizeof one ? 0 : 1;
}

SLOTMON_FUNCS g_funcs = {0, Init, Fini, ListReaders, GetExtraData, WaitForChange, Cancel};

SLOTMON_INFO g_info;

}  // namespace

PLUGIN_EXPORT uint32_t dllGetInfo(SLOTMON_INFO** info) {
  g_info = SLOTMON_INFO{};
  std::memcpy(g_info.ModuleId, fake_tsp::kProviderId, sizeof g_info.ModuleId);
  std::strcpy(g_info.szModuleName, "Test slot monitor");
#if defined(TEST_SLOTMON_MISSING_CANCEL)
  g_funcs.pfnCancel = nullptr;
#endif
  g_info.pFuncs = &g_funcs;
  *info = &g_info;
  return SLOTMON_OK;
}
