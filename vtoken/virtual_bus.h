// The virtual USB bus as libusb 0.1 shows it: bus and device records built
// from the tokens in QV_VTOKEN_DIR. Bus records stay for the life of the
// process. A device that goes away is unlinked, and its record stays readable
// while a handle on it is open and until kStaleRecords more devices have gone
// after it: a caller still holding one just after a rescan reads stale data,
// never freed memory, and tokens that come and go any number of times cost a
// bounded amount of memory. (libusb itself frees the record at the rescan
// that finds its device gone.)
#pragma once

#include <usb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vtoken/token_link.h"

namespace vtoken {

class VirtualBus {
 public:
  static VirtualBus& instance();

  // Records of devices gone kept readable besides those with open handles.
  static constexpr uint64_t kStaleRecords = 8;

  int find_busses();   // the number of buses that appeared
  int find_devices();  // the number of devices that appeared or went away
  usb_bus* busses();
  // A link to the token behind a listed device; null when it is not listed.
  std::unique_ptr<TokenLink> link(const struct usb_device* device);
  // A handle on the device was opened or closed: its record stays while
  // one is open.
  void hold(const struct usb_device* device);
  void release(const struct usb_device* device);

 private:
  struct Device {
    struct usb_device record{};
    std::string directory;
    std::string name;
    UsbIdentity identity;
    bool listed = false;
    uint64_t gone = 0;         // the count of devices gone when it went
    unsigned open_handles = 0;
  };
  // Frees the records of devices gone that are no longer kept.
  void free_stale_records();
  struct Bus {
    usb_bus record{};
    uint16_t number = 0;
  };
  Bus* bus(uint16_t number);
  void link_busses();

  std::mutex mutex_;
  std::vector<std::unique_ptr<Bus>> buses_;
  std::vector<std::unique_ptr<Device>> devices_;
  uint64_t devices_gone_ = 0;
};

}  // namespace vtoken
