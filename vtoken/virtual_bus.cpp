#include "vtoken/virtual_bus.h"

#include <algorithm>
#include <cstdio>
#include <set>

// libusb 0.1's list of buses, as usb_get_busses returns it.
__attribute__((visibility("default"))) struct usb_bus* usb_busses = nullptr;

namespace vtoken {

namespace {

// One configuration with one vendor-specific interface and no endpoints but
// the control pipe: all the token needs. Shared by every device record.
usb_interface_descriptor g_alternate{USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 0, USB_CLASS_VENDOR_SPEC,
                                     0, 0, 0, nullptr, nullptr, 0};
usb_interface g_interface{&g_alternate, 1};
usb_config_descriptor g_configuration{USB_DT_CONFIG_SIZE, USB_DT_CONFIG,
                                      USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE, 1, 1, 0, 0x80, 50,
                                      &g_interface, nullptr, 0};

std::vector<TokenListing> bus_tokens() {
  std::optional<TokenDirectory> directory = TokenDirectory::from_environment();
  if (!directory) return {};
  try {
    return directory->bus_tokens();
  } catch (const std::exception&) {
    return {};  // an unreadable directory is a bus without tokens
  }
}

}  // namespace

VirtualBus& VirtualBus::instance() {
  static VirtualBus bus;
  return bus;
}

VirtualBus::Bus* VirtualBus::bus(uint16_t number) {
  for (auto& b : buses_)
    if (b->number == number) return b.get();
  return nullptr;
}

void VirtualBus::link_busses() {
  std::sort(buses_.begin(), buses_.end(), [](const auto& a, const auto& b) { return a->number < b->number; });
  usb_bus* previous = nullptr;
  for (auto& b : buses_) {
    b->record.prev = previous;
    b->record.next = nullptr;
    if (previous) previous->next = &b->record;
    previous = &b->record;
  }
  usb_busses = buses_.empty() ? nullptr : &buses_.front()->record;
}

int VirtualBus::find_busses() {
  std::vector<TokenListing> tokens = bus_tokens();
  std::lock_guard<std::mutex> guard(mutex_);
  std::set<uint16_t> numbers{1};  // a machine always has its first bus
  for (const auto& t : tokens) numbers.insert(t.usb.bus);
  int added = 0;
  for (uint16_t number : numbers) {
    if (bus(number)) continue;
    auto b = std::make_unique<Bus>();
    b->number = number;
    std::snprintf(b->record.dirname, sizeof b->record.dirname, "%03u", number);
    b->record.location = number;
    buses_.push_back(std::move(b));
    ++added;
  }
  link_busses();
  return added;
}

int VirtualBus::find_devices() {
  std::vector<TokenListing> tokens = bus_tokens();
  std::optional<TokenDirectory> directory = TokenDirectory::from_environment();
  std::lock_guard<std::mutex> guard(mutex_);
  int changes = 0;
  auto same = [&](const Device& d, const TokenListing& t) {
    return directory && d.directory == directory->path() && d.name == t.name && d.identity == t.usb;
  };
  for (auto& d : devices_) {
    if (!d->listed) continue;
    bool present = std::any_of(tokens.begin(), tokens.end(), [&](const TokenListing& t) { return same(*d, t); });
    if (!present) {
      d->listed = false;
      d->gone = ++devices_gone_;
      ++changes;
    }
  }
  free_stale_records();
  for (const auto& t : tokens) {
    if (!bus(t.usb.bus)) continue;  // on a bus the last usb_find_busses did not see
    bool known = std::any_of(devices_.begin(), devices_.end(),
                             [&](const auto& d) { return d->listed && same(*d, t); });
    if (known) continue;
    auto d = std::make_unique<Device>();
    d->directory = directory->path();
    d->name = t.name;
    d->identity = t.usb;
    d->listed = true;
    struct usb_device& r = d->record;
    std::snprintf(r.filename, sizeof r.filename, "%03u", t.usb.address);
    r.descriptor = usb_device_descriptor{USB_DT_DEVICE_SIZE, USB_DT_DEVICE, 0x0110, USB_CLASS_VENDOR_SPEC, 0, 0,
                                         64, t.usb.vendor_id, t.usb.product_id, 0x0100, 1, 2, 0, 1};
    r.config = &g_configuration;
    r.devnum = static_cast<uint8_t>(t.usb.address);
    devices_.push_back(std::move(d));
    ++changes;
  }
  // Each bus lists its devices by address, as the tokens were numbered.
  for (auto& b : buses_) {
    std::vector<Device*> on_bus;
    for (auto& d : devices_)
      if (d->listed && d->identity.bus == b->number) on_bus.push_back(d.get());
    std::sort(on_bus.begin(), on_bus.end(),
              [](const Device* x, const Device* y) { return x->identity.address < y->identity.address; });
    struct usb_device* previous = nullptr;
    for (Device* d : on_bus) {
      d->record.bus = &b->record;
      d->record.prev = previous;
      d->record.next = nullptr;
      if (previous) previous->next = &d->record;
      previous = &d->record;
    }
    b->record.devices = on_bus.empty() ? nullptr : &on_bus.front()->record;
  }
  return changes;
}

usb_bus* VirtualBus::busses() {
  std::lock_guard<std::mutex> guard(mutex_);
  return usb_busses;
}

void VirtualBus::free_stale_records() {
  auto kept = [this](const Device& d) {
    return d.listed || d.open_handles > 0 || devices_gone_ - d.gone < kStaleRecords;
  };
  for (const auto& freed : devices_) {
    if (kept(*freed)) continue;
    // No record left readable points at one freed.
    for (auto& d : devices_) {
      if (d->record.next == &freed->record) d->record.next = nullptr;
      if (d->record.prev == &freed->record) d->record.prev = nullptr;
    }
  }
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [&](const auto& d) { return !kept(*d); }),
                 devices_.end());
}

void VirtualBus::hold(const struct usb_device* device) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& d : devices_)
    if (&d->record == device) ++d->open_handles;
}

void VirtualBus::release(const struct usb_device* device) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& d : devices_)
    if (&d->record == device && d->open_handles > 0) --d->open_handles;
}

std::unique_ptr<TokenLink> VirtualBus::link(const struct usb_device* device) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& d : devices_)
    if (&d->record == device && d->listed)
      return std::make_unique<TokenLink>(TokenDirectory(d->directory), d->name, d->identity);
  return nullptr;
}

}  // namespace vtoken
