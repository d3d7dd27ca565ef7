// The virtual USB bus as libusb 0.1 shows it: bus and device records built
// from the tokens in QV_VTOKEN_DIR. Records once handed out stay valid for the
// life of the process (a device that goes away is only unlinked), so a caller
// still holding one after a rescan reads stale data, never freed memory.
#pragma once

#include <usb.h>

#include <memory>
#include <mutex>
#include <vector>

#include "vtoken/token_link.h"

namespace vtoken {

class VirtualBus {
 public:
  static VirtualBus& instance();

  int find_busses();   // the number of buses that appeared
  int find_devices();  // the number of devices that appeared or went away
  usb_bus* busses();
  // A link to the token behind a listed device; null when it is not listed.
  std::unique_ptr<TokenLink> link(const struct usb_device* device);

 private:
  struct Device {
    struct usb_device record{};
    std::string directory;
    std::string name;
    UsbIdentity identity;
    bool listed = false;
  };
  struct Bus {
    usb_bus record{};
    uint16_t number = 0;
  };
  Bus* bus(uint16_t number);
  void link_busses();

  std::mutex mutex_;
  std::vector<std::unique_ptr<Bus>> buses_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace vtoken
