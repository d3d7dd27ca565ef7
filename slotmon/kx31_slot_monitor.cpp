/*
 * Tracks KX31 USB tokens in a fixed row of readers for the slot-monitor plug-in entries. Each wait
 * rescans the bus into present_, then compares it with the state the daemon passes in, producing
 * one event per record and keeping reported_ as what the daemon was told. A mutex guards all
 * state, while waits sleep outside it in poll on an eventfd that cancel writes to. set_env_root
 * must come before init, because init reads the configuration from that root.
 */
#include "slotmon/kx31_slot_monitor.h"

#include <kx31/kx31_token.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "runtime/ini_file.h"
#include "runtime/msg_log.h"

namespace slotmon {

namespace {

constexpr const char* kTag = "SLOTMON_KX31";
constexpr const char* kConfigFile = "conf/slotmon_kx31.cfg";
constexpr const char* kConfigSection = "KX31 slot monitor";
// One byte of the form is the leading zero, so the ATR itself is cut to one less than the record
// holds.
constexpr uint32_t kMaxAtrLen = SLOTMON_MAX_ATR_LEN - 1;  // the form adds a zero byte
constexpr int kTransferTimeoutMs = 5000;

std::string reader_name(size_t index) { return SLOTMON_READER_PREFIX + std::to_string(index); }

// The token's ATR by its own vendor request, as the ATR form: a zero byte,
// then the ATR. Nothing when the token does not answer.
std::optional<std::vector<uint8_t>> read_atr_form(struct usb_device* device) {
  usb_dev_handle* handle = usb_open(device);
  if (!handle) return std::nullopt;
  // Interface 0 is claimed only for the one control transfer and is released before the result is
  // checked, so a failed read still leaves the device closed.
  usb_claim_interface(handle, 0);
  char atr[255];
  int n = usb_control_msg(handle, KX31_REQ_TYPE_IN, KX31_REQ_GET_ATR, 0, 0, atr, sizeof atr, kTransferTimeoutMs);
  usb_release_interface(handle, 0);
  usb_close(handle);
  if (n <= 0) {
    MsgLogError(kTag, "Reading the ATR of device %s failed: %d", device->filename, n);
    return std::nullopt;
  }
  std::vector<uint8_t> form{0x00};
  // For example, a 20-byte reply gives a 21-byte form with the zero byte first; a reply longer
  // than kMaxAtrLen is cut to that length.
  form.insert(form.end(), atr, atr + std::min<int>(n, kMaxAtrLen));
  return form;
}

uint32_t in_range(const CIniFile& ini, const char* name, uint32_t fallback, uint32_t low, uint32_t high) {
  // A value outside low to high is logged and replaced by the fallback; for example, Readers = 0
  // gives the default 4.
  int value = ini.GetValueInt(kConfigSection, name, static_cast<int>(fallback));
  if (value < static_cast<int>(low) || value > static_cast<int>(high)) {
    MsgLogError(kTag, "%s = %d is out of range (%u to %u); using %u", name, value, low, high, fallback);
    return fallback;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

MonitorConfig read_config(const std::string& env_root) {
  MonitorConfig config;
  // An empty root means the working directory, giving ./conf/slotmon_kx31.cfg.
  CIniFile ini((env_root.empty() ? std::string(".") : env_root) + "/" + kConfigFile);
  if (!ini.Load()) return config;  // no file: the defaults
  config.readers = in_range(ini, "Readers", config.readers, 1, SLOTMON_MAX_READERS);
  config.poll_ms = in_range(ini, "PollMilliseconds", config.poll_ms, 10, 60000);
  return config;
}

Kx31SlotMonitor& Kx31SlotMonitor::instance() {
  static Kx31SlotMonitor monitor;
  return monitor;
}

void Kx31SlotMonitor::set_env_root(const char* root) {
  std::lock_guard<std::mutex> guard(mutex_);
  env_root_ = root ? root : "";
  get_msg_logger()->SetEnvRoot(env_root_.c_str());
}

uint32_t Kx31SlotMonitor::init() {
  std::lock_guard<std::mutex> guard(mutex_);
  // A repeated init succeeds without rereading the configuration or opening another eventfd.
  if (initialised_) return SLOTMON_OK;
  // Non-blocking, so the read in consume_cancel returns at once when no cancel is pending.
  cancel_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel_fd_ < 0) {
    MsgLogError(kTag, "eventfd failed: %s", std::strerror(errno));
    return kSystemError;
  }
  config_ = read_config(env_root_);
  // Both tables get one empty entry per configured reader, indexed by the position that
  // reader_index returns.
  present_.assign(config_.readers, std::nullopt);
  reported_.assign(config_.readers, std::nullopt);
  usb_init();
  initialised_ = true;
  return SLOTMON_OK;
}

uint32_t Kx31SlotMonitor::fini() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!initialised_) return kNotInitialised;
  // Swapping in -1 makes a later cancel return kNotInitialised instead of writing to a closed
  // descriptor.
  close(cancel_fd_.exchange(-1));
  present_.clear();
  reported_.clear();
  initialised_ = false;
  return SLOTMON_OK;
}

uint32_t Kx31SlotMonitor::list_readers(char* buffer, uint32_t* len) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!initialised_) return kNotInitialised;
  if (!len) return kInvalidArgument;
  std::string names;
  // Builds a double-NUL list: each name ends in NUL and one more NUL closes the list, so N readers
  // need the name lengths plus N + 1 bytes.
  for (size_t i = 0; i < config_.readers; ++i) names += reader_name(i) + '\0';
  names += '\0';
  uint32_t needed = static_cast<uint32_t>(names.size());
  // A null buffer is a size query; a buffer that is too small gets the needed size and
  // kBufferTooSmall, with nothing copied.
  if (!buffer) {
    *len = needed;
    return SLOTMON_OK;
  }
  if (*len < needed) {
    *len = needed;
    return kBufferTooSmall;
  }
  std::memcpy(buffer, names.data(), needed);
  *len = needed;
  return SLOTMON_OK;
}

int Kx31SlotMonitor::reader_index(const char* name) const {
  if (!name) return -1;
  // Names are rebuilt and compared one by one, and a null or unknown name gives -1; callers
  // already hold the mutex.
  for (size_t i = 0; i < config_.readers; ++i)
    if (reader_name(i) == name) return static_cast<int>(i);
  return -1;
}

uint32_t Kx31SlotMonitor::get_extra_data(const char* reader, uint8_t* buffer, uint32_t* len) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!initialised_) return kNotInitialised;
  int index = reader_index(reader);
  if (index < 0 || !len) return kInvalidArgument;
  // The device id of the token the daemon was told about.
  const std::optional<Token>& token = reported_[static_cast<size_t>(index)];
  if (!token) return kNoToken;
  uint32_t needed = static_cast<uint32_t>(token->device_id.size());
  if (!buffer) {
    *len = needed;
    return SLOTMON_OK;
  }
  if (*len < needed) {
    *len = needed;
    return kBufferTooSmall;
  }
  std::memcpy(buffer, token->device_id.data(), needed);
  *len = needed;
  return SLOTMON_OK;
}

void Kx31SlotMonitor::scan() {
  // One thread of the daemon scans: this monitor's, which also runs the
  // driver's scan when a token is bound, so libusb's lists are never walked
  // while they are rebuilt.
  usb_find_busses();
  usb_find_devices();
  // The id joins the file name and the bus directory, so equal file names on different buses stay
  // distinct.
  std::vector<std::pair<std::string, struct usb_device*>> on_bus;
  for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next)
      if (dev->descriptor.idVendor == KX31_USB_VENDOR_ID && dev->descriptor.idProduct == KX31_USB_PRODUCT_ID)
        on_bus.push_back({std::string(dev->filename) + '\0' + bus->dirname, dev});

  auto on_bus_has = [&](const std::string& id) {
    return std::any_of(on_bus.begin(), on_bus.end(), [&](const auto& d) { return d.first == id; });
  };
  // Departures are cleared first, so a reader freed in this scan can take a new token in the same
  // scan, and find_if below picks the lowest free one.
  for (auto& reader : present_)
    if (reader && !on_bus_has(reader->device_id)) reader.reset();
  for (const auto& [id, dev] : on_bus) {
    bool placed = std::any_of(present_.begin(), present_.end(),
                              [&](const std::optional<Token>& t) { return t && t->device_id == id; });
    if (placed) continue;
    auto free = std::find_if(present_.begin(), present_.end(), [](const std::optional<Token>& t) { return !t; });
    if (free == present_.end()) break;  // every reader is taken: it waits for one to free
    std::optional<std::vector<uint8_t>> atr = read_atr_form(dev);
    if (atr) *free = Token{id, *atr};  // otherwise tried again at the next scan
  }
}

bool Kx31SlotMonitor::report(SLOTMON_READER_STATE* states, uint32_t count) {
  bool changed = false;
  for (uint32_t i = 0; i < count; ++i) {
    SLOTMON_READER_STATE& s = states[i];
    int index = reader_index(s.szReader);
    // ulCurrentState is the daemon's view; by default the record reports that same state back,
    // meaning no change.
    bool was_present = s.ulCurrentState & SLOTMON_STATE_PRESENT;
    s.ulEventState = was_present ? SLOTMON_STATE_PRESENT : SLOTMON_STATE_EMPTY;
    if (index < 0) continue;
    const std::optional<Token>& now = present_[static_cast<size_t>(index)];
    std::optional<Token>& told = reported_[static_cast<size_t>(index)];
    // A replacement takes two waits: an EMPTY event here, then, once the daemon passes back an
    // empty current state, PRESENT with the new ATR.
    if (was_present && (!now || (told && told->device_id != now->device_id))) {
      // Gone, or replaced by another token: first a removal, so the daemon
      // unbinds the old token before it sees the new one.
      s.ulEventState = SLOTMON_STATE_EMPTY | SLOTMON_STATE_CHANGED;
      s.ulAtrLen = 0;
      told.reset();
      changed = true;
    } else if (!was_present && now) {
      s.ulEventState = SLOTMON_STATE_PRESENT | SLOTMON_STATE_CHANGED;
      s.ulAtrLen = static_cast<uint32_t>(now->atr_form.size());
      std::memcpy(s.Atr, now->atr_form.data(), now->atr_form.size());
      told = now;
      changed = true;
    } else if (was_present && !told) {
      told = now;  // the daemon knew of it already
    }
  }
  return changed;
}

bool Kx31SlotMonitor::consume_cancel() {
  uint64_t count = 0;
  // Reading an eventfd returns and resets its counter, so several cancels made before one wait end
  // only that wait.
  return read(cancel_fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

uint32_t Kx31SlotMonitor::wait_for_change(uint32_t timeout_ms, SLOTMON_READER_STATE* states, uint32_t count) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms == SLOTMON_INFINITE;
  // The deadline is fixed once, so rescans do not extend it; with SLOTMON_INFINITE it is never
  // read.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  if (!states && count) return kInvalidArgument;
  for (;;) {
    int fd;
    uint32_t poll_ms;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!initialised_) return kNotInitialised;
      if (consume_cancel()) return kCancelled;
      // Scanning and reporting come before the deadline check, so a timeout of 0 still makes one
      // scan.
      scan();
      if (report(states, count)) return SLOTMON_OK;
      fd = cancel_fd_;
      poll_ms = config_.poll_ms;
    }
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return kTimedOut;
      poll_ms = std::min<uint32_t>(poll_ms, static_cast<uint32_t>(left));
    }
    pollfd wake{fd, POLLIN, 0};
    // The sleep ends early when cancel writes to the eventfd, and the next pass consumes that
    // write and returns kCancelled. For example, a timeout of 500 with a poll of 200 sleeps 200,
    // 200 and 100, then returns kTimedOut.
    poll(&wake, 1, static_cast<int>(poll_ms));
  }
}

uint32_t Kx31SlotMonitor::cancel() {
  // No lock: a wait holds none while it sleeps, and the counter is atomic.
  int fd = cancel_fd_;
  uint64_t one = 1;
  // A negative descriptor means init never ran or fini has closed it.
  if (fd < 0) return kNotInitialised;
  if (write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return kSystemError;
  return SLOTMON_OK;
}

}  // namespace slotmon
