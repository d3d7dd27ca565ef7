// Everything a virtual KX31 token keeps across power cycles: its USB identity,
// its card (files, PINs, keys, the secure-messaging key), the card's behaviour
// settings and the faults armed on it. One image is one file (image_file.h).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vtoken/bytes.h"
#include "vtoken/fault.h"

namespace vtoken {

// Elementary files of the PKI application.
enum : uint16_t {
  kFidPublicData = 0xA001,
  kFidPrivateData = 0xA002,
  kFidLabel = 0xA003,
  kFidPinCounters = 0xA005,
};
constexpr size_t kLabelSize = 32;
constexpr size_t kMaxKeySlots = 9;  // key ids 1 to 9
constexpr uint8_t kMaxPinTries = 15;

// Where the token sits on the virtual bus: bus and device numbers become the
// libusb directory and file names ("001", "005"). Address 0 means "not yet
// given"; the bus scan gives it one.
struct UsbIdentity {
  uint16_t bus = 1;
  uint16_t address = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  bool operator==(const UsbIdentity& o) const {
    return bus == o.bus && address == o.address && vendor_id == o.vendor_id && product_id == o.product_id;
  }
};

struct PinState {
  WipedBuffer block{size_t{16}};  // MD5 of the PIN, every FF byte turned into FE
  uint8_t max_tries = 0;
  uint8_t tries_left = 0;
};

// One RSA key id: components big-endian, empty when absent.
struct KeySlot {
  Bytes modulus;
  Bytes public_exponent;
  WipedBuffer private_exponent;
  bool has_public() const { return !modulus.empty(); }
  bool has_private() const { return !private_exponent.Empty(); }
};

struct ElementaryFile {
  uint16_t fid = 0;
  Bytes data;
};

enum class AccessProfile : uint8_t {
  permissive = 0,  // no access conditions
  strict = 1,      // private data and key use need the user PIN, user-PIN writes the SO PIN
};

struct CardSettings {
  AccessProfile access = AccessProfile::permissive;
  bool get_response_for_data = false;  // answer 61xx to every command that returns data
  bool select_fci = false;             // SELECT EF answers an FCI ending in the size, not the bare size
  bool transcript = false;             // append every exchange to the token's transcript
  uint32_t busy_ms = 0;                // busy time of an ordinary command
  uint32_t pso_busy_ms = 5;            // of the private-key operation
  uint32_t generate_busy_ms = 50;      // of key-pair generation
  Bytes generation_exponent{0x01, 0x00, 0x01};
};

struct CardImage {
  UsbIdentity usb;
  Bytes atr;
  std::array<uint8_t, 8> serial{};
  bool has_oem_id = true;  // without it the card answers 6D00 to the OEM-id read
  std::array<uint8_t, 4> oem_id{};
  WipedBuffer key_maintain{size_t{16}};
  std::vector<ElementaryFile> files;  // of the PKI application
  PinState user_pin;
  PinState so_pin;
  std::vector<KeySlot> keys;  // key id k is keys[k - 1]
  CardSettings settings;
  std::vector<Fault> faults;

  ElementaryFile* find_file(uint16_t fid);
  const ElementaryFile* find_file(uint16_t fid) const;
};

}  // namespace vtoken
