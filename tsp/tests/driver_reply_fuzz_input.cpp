#include "tsp/tests/driver_reply_fuzz_input.h"

#include <usb.h>

#include <cstring>
#include <memory>

#include "kx31/kx31_token.h"
#include "tsp/driver_settings.h"
#include "tsp/usb_device_kx.h"

// Bus name "001", a zero byte, then device name "001", matching the names usb_get_busses gives the
// bus and the device.
const uint8_t kFuzzDeviceId[7] = {'0', '0', '1', 0, '0', '0', '1'};

std::vector<std::string> DriverReplyFuzzLocks() { return {"USB_FIND", "001:001"}; }

// ---------------------------------------------------------------- USB
// The stand-in of libusb 0.1 for the driver linked into this program: one
// KX31 token on one bus, whose control transfers answer from the script.

struct usb_dev_handle {
  // Carries no state; usb_open returns this same handle for every device.
  int unused;
};

namespace {

// A read cursor over the fuzz bytes; Next leaves *pByte untouched and returns false once at
// reaches size.
struct Script {
  const uint8_t* pData = nullptr;
  size_t size = 0;
  size_t at = 0;

  bool Next(uint8_t* pByte) {
    if (at >= size) return false;
    *pByte = pData[at++];
    return true;
  }
};

// Global because the libusb entry points take no context through which the script could be passed.
Script g_script;
usb_bus g_bus;
struct usb_device g_device;
usb_dev_handle g_handle;
char g_error[] = "scripted transfer failure";

}  // namespace

void usb_init(void) {}
int usb_find_busses(void) { return 0; }
int usb_find_devices(void) { return 0; }

struct usb_bus* usb_get_busses(void) {
  // Rebuilt on each call. The memsets leave the device's next pointer null, so the bus lists
  // exactly one KX31 device.
  std::memset(&g_bus, 0, sizeof g_bus);
  std::memset(&g_device, 0, sizeof g_device);
  std::strcpy(g_bus.dirname, "001");
  std::strcpy(g_device.filename, "001");
  g_device.bus = &g_bus;
  g_device.descriptor.idVendor = KX31_USB_VENDOR_ID;
  g_device.descriptor.idProduct = KX31_USB_PRODUCT_ID;
  g_bus.devices = &g_device;
  return &g_bus;
}

usb_dev_handle* usb_open(struct usb_device*) { return &g_handle; }
int usb_close(usb_dev_handle*) { return 0; }
int usb_claim_interface(usb_dev_handle*, int) { return 0; }
int usb_release_interface(usb_dev_handle*, int) { return 0; }
char* usb_strerror(void) { return g_error; }

// Each transfer first takes one control byte c. An out transfer then claims all size bytes sent,
// and a status read answers c itself. A response read copies min(c, size) bytes, cut to what is
// left: c = 10 with size 64 and 4 bytes left copies 4.
int usb_control_msg(usb_dev_handle*, int requesttype, int request, int, int, char* bytes, int size, int) {
  uint8_t c = 0;
  // -5 is what every transfer gets once the script is used up.
  if (!g_script.Next(&c)) return -5;
  // For example, 0xF6 fails the transfer with -6.
  if (c >= 0xF0) return -(c - 0xF0);
  if (requesttype == KX31_REQ_TYPE_OUT) return size;
  if (request == KX31_REQ_GET_STATUS) {
    // -22 covers a status read that has no byte of room.
    if (size < 1) return -22;
    bytes[0] = static_cast<char>(c);
    return 1;
  }
  const size_t wanted = std::min<size_t>(c, size > 0 ? static_cast<size_t>(size) : 0);
  const size_t given = std::min(wanted, g_script.size - g_script.at);
  std::memcpy(bytes, g_script.pData + g_script.at, given);
  g_script.at += given;
  return static_cast<int>(given);
}

// ---------------------------------------------------------- operations

namespace {

// A heap buffer of exactly the room an operation gets, so that a write past
// it is seen.
struct Room {
  // new[] is given at least one byte so a zero-length room still has a pointer, while size stays
  // 0.
  explicit Room(size_t n) : bytes(new uint8_t[n == 0 ? 1 : n]), size(n) {}
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};

// After the script ends, b keeps its 0, so every missing argument reads as 0.
uint8_t Arg(Script& script) {
  uint8_t b = 0;
  script.Next(&b);
  return b;
}

// Always returns false, so a case can return Fail(...) directly.
bool Fail(std::string* pWhy, const char* operation, unsigned long got, unsigned long room) {
  *pWhy = std::string(operation) + " reported " + std::to_string(got) + " bytes in a room of " + std::to_string(room);
  return false;
}

bool RunOperation(CUSBDeviceKX& device, uint8_t op, std::string* pWhy) {
  Script& s = g_script;
  const uint8_t pin[] = {'1', '2', '3', '4', '5', '6'};
  // Only op % 18 matters, so ops 17, 35 and so on all reach the default case.
  switch (op % 18) {
    case 0:
      device.ChangeToPKIApp();
      return true;
    case 1: {
      _TSP_FILE_INFO info{};
      device.OpenFile(Arg(s) % 4, &info);
      return true;
    }
    case 2: {
      // Offsets step by 13 and lengths by 3, up to 3315 and 765.
      const uint32_t offset = Arg(s) * 13u, len = Arg(s) * 3u;
      Room out(len);
      device.ReadBinary(offset, &len, out.bytes.get());
      return true;
    }
    case 3: {
      const uint32_t offset = Arg(s) * 13u, len = Arg(s) * 3u;
      Room in(len);
      std::memset(in.bytes.get(), 0x5A, in.size);
      device.WriteBinary(offset, &len, in.bytes.get());
      return true;
    }
    case 4:
      device.VerifyPin(Arg(s) % 3, pin, sizeof pin);
      return true;
    case 5:
      device.ChangePin(Arg(s) % 3, pin, sizeof pin, pin, 4);
      return true;
    case 6: {
      // The serial number is 8 bytes; the entry point makes that room.
      unsigned long len = 8;
      Room out(len);
      // len is in/out, so the room is copied before the call to compare against what comes back.
      const unsigned long room = len;
      if (device.GetSerialNumber(out.bytes.get(), &len) == TSPR_OK && len > room)
        return Fail(pWhy, "GetSerialNumber", len, room);
      return true;
    }
    case 7: {
      const uint32_t len = Arg(s);
      Room out(len);
      device.GenRandom(&len, out.bytes.get());
      return true;
    }
    case 8: {
      uint8_t label[LABEL_SIZE];
      device.GetTokenLabel(label);
      return true;
    }
    case 9: {
      uint8_t n[256], e[4];
      // The modulus room is 128 or 256 bytes, and the exponent room is the 4 bytes of e.
      _TSP_PUBLIC_KEY key{static_cast<uint32_t>(Arg(s) % 2 == 0 ? 128 : 256), 4, n, e};
      const uint32_t nRoom = key.ulNLen;
      if (device.ReadRSAPubKey(Arg(s) % 11, &key) == TSPR_OK && (key.ulNLen > nRoom || key.ulELen > 4))
        return Fail(pWhy, "ReadRSAPubKey", key.ulNLen, nRoom);
      return true;
    }
    case 10:
    case 11: {
      const uint32_t room = Arg(s) % 2 == 0 ? 128 : 256;
      const uint32_t keyIndex = Arg(s) % 10, pad = Arg(s) % 3;
      uint8_t in[128];
      std::memset(in, 0x11, sizeof in);
      // Sign gets 20 input bytes and Decrypt gets 128, from the same 0x11-filled buffer.
      const uint32_t inLen = op % 18 == 10 ? 20 : 128;
      Room out(room);
      uint32_t len = room;
      const TSP_RESULT rv = op % 18 == 10 ? device.Sign(pad, keyIndex, in, inLen, out.bytes.get(), &len)
                                          : device.Decrypt(keyIndex, pad, in, inLen, out.bytes.get(), &len);
      if (rv == TSPR_OK && len > room) return Fail(pWhy, op % 18 == 10 ? "Sign" : "Decrypt", len, room);
      return true;
    }
    case 12:
      device.InitPin(pin, sizeof pin, pin, 4);
      return true;
    case 13: {
      _TSP_TOKEN_ID_INFO id;
      // A reply is accepted only if both reported ID lengths fit their arrays.
      if (device.cmd_GetTokenID(&id) == TSPR_OK && (id.ucIDLen1 > sizeof id.ID1 || id.ucIDLen2 > sizeof id.ID2))
        return Fail(pWhy, "cmd_GetTokenID", id.ucIDLen1, sizeof id.ID1);
      return true;
    }
    case 14: {
      const uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
      unsigned long len = Arg(s);
      Room out(len);
      const unsigned long room = len;
      if (device.TransmitAPDU(command, sizeof command, out.bytes.get(), &len) == TSPR_OK && len > room)
        return Fail(pWhy, "TransmitAPDU", len, room);
      return true;
    }
    case 15: {
      _TSP_PIN_INFO info{};
      device.cmd_GetSOUserEC(&info);
      device.GetPinInfo();
      return true;
    }
    case 16: {
      uint8_t n[256], e[4];
      _TSP_PUBLIC_KEY key{1024, 4, n, e};
      device.GenRSAKeyPair(_TSP_KEY_PAIR_INDEX{uint8_t(Arg(s) % 10), uint8_t(Arg(s) % 10)}, &key);
      return true;
    }
    // Runs three reads in a row; only the key-length query takes an argument byte.
    default: {
      uint8_t oem[4], version[4];
      device.GetOEMID(oem);
      device.GetCOSVersion(version);
      device.im_GetKeyNLen(static_cast<uint8_t>(Arg(s) % 11));
      return true;
    }
  }
}

}  // namespace

bool RunDriverReplyFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  // No waits: a busy token is given up at once, a transient error repeated
  // at once.
  tsp::TransportLimits limits;
  // Zero waits keep a run from stalling on busy statuses or repeated transient errors.
  limits.busyTimeoutMs = 0;
  limits.retryPauseMs = 0;
  tsp::SetTransportLimits(limits);
  // Installed before OpenDevice because opening reads the ATR and the PIN counters from the
  // script.
  g_script = Script{pData, size, 0};
  CUSBDeviceKX device;
  bool ok = true;
  // If opening fails, no operations run and the input counts as passed.
  if (device.OpenDevice(kFuzzDeviceId, sizeof kFuzzDeviceId) == TSPR_OK) {
    // Operations run under the token's lock, as the entry points run them.
    device.LockCard();
    uint8_t op = 0;
    while (ok && g_script.Next(&op)) ok = RunOperation(device, op, pWhy);
    device.UnLockCard();
    device.CloseDevice();
  }
  // Cleared so that no transfer after the run reads from the caller's bytes.
  g_script = Script{};
  return ok;
}
