// The KX31 slot monitor: a fixed set of readers "KX 0", "KX 1", ... (their
// number from the configuration), each holding at most one KX31 token found
// on the USB bus through libusb 0.1. A token takes the lowest free reader
// when it appears and keeps it until it goes. Waits poll the bus; a cancel
// stays in force until a wait consumes it.
#pragma once

#include <library_interfaces/slotmon_interface.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace slotmon {

// Results of the plug-in's entries besides SLOTMON_OK.
enum : uint32_t {
  kCancelled = 1,       // a wait ended by a cancel
  kTimedOut = 2,        // a wait ended by its time-out
  kInvalidArgument = 3,
  kBufferTooSmall = 4,  // the needed size is stored
  kNotInitialised = 5,
  kNoToken = 6,         // no token is reported in that reader
  kSystemError = 7,
};

// conf/slotmon_kx31.cfg under the environment root, section [KX31 slot
// monitor]: Readers (1 to 16, default 4), PollMilliseconds (10 to 60000,
// default 200).
struct MonitorConfig {
  uint32_t readers = 4;
  uint32_t poll_ms = 200;
};
MonitorConfig read_config(const std::string& env_root);

class Kx31SlotMonitor {
 public:
  static Kx31SlotMonitor& instance();

  void set_env_root(const char* root);
  uint32_t init();
  uint32_t fini();
  uint32_t list_readers(char* buffer, uint32_t* len);
  uint32_t get_extra_data(const char* reader, uint8_t* buffer, uint32_t* len);
  uint32_t wait_for_change(uint32_t timeout_ms, SLOTMON_READER_STATE* states, uint32_t count);
  uint32_t cancel();

 private:
  struct Token {
    std::string device_id;  // libusb device file name, NUL, bus directory name
    std::vector<uint8_t> atr_form;  // 00 followed by the ATR
  };

  // Rescans the bus and updates which token sits in which reader.
  void scan();
  // Fills the records; true when one of them changed.
  bool report(SLOTMON_READER_STATE* states, uint32_t count);
  int reader_index(const char* name) const;
  bool consume_cancel();

  std::mutex mutex_;
  std::string env_root_;
  MonitorConfig config_;
  bool initialised_ = false;
  std::atomic<int> cancel_fd_{-1};
  std::vector<std::optional<Token>> present_;   // the bus as last scanned
  std::vector<std::optional<Token>> reported_;  // what the last wait reported
};

}  // namespace slotmon
