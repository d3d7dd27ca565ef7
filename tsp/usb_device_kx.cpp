// CUSBDeviceKX: construction, the per-token lock, and opening and closing the
// token on the USB bus.
#include "tsp/usb_device_kx.h"

#include <cstring>
#include <string>

#include "kx31/kx31_token.h"
#include "tsp/driver_lock.h"
#include "tsp/driver_log.h"

namespace {

enum : size_t { COMPOSED_NAME = 8193 };

}  // namespace

CUSBDeviceKX::CUSBDeviceKX() {
  std::memset(&m_pinInfo, 0, sizeof m_pinInfo);
  m_pinInfo.ulPinFlags = 4;  // CKF_LOGIN_REQUIRED
}

CUSBDeviceKX::~CUSBDeviceKX() = default;

int CUSBDeviceKX::LockCard() { return m_tokenLock.Lock(); }

int CUSBDeviceKX::UnLockCard() { return m_tokenLock.Unlock(); }

namespace {

// The KX31 device of this id ("file" NUL "dir", as the slot-monitor plug-in
// reports it) on a fresh scan of the bus, and its bus; null when it is not
// there.
struct usb_device* FindOnBus(const uint8_t* deviceId, uint32_t deviceIdLen, usb_bus** ppBus) {
  usb_find_busses();
  usb_find_devices();
  char composed[COMPOSED_NAME];
  for (usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
      if (dev->descriptor.idVendor != KX31_USB_VENDOR_ID || dev->descriptor.idProduct != KX31_USB_PRODUCT_ID)
        continue;
      std::memset(composed, 0, sizeof composed);
      const size_t fileLen = strnlen(dev->filename, sizeof dev->filename);
      const size_t dirLen = strnlen(bus->dirname, sizeof bus->dirname);
      std::memcpy(composed, dev->filename, fileLen);
      std::memcpy(composed + fileLen + 1, bus->dirname, dirLen);
      if (deviceIdLen > sizeof composed || std::memcmp(composed, deviceId, deviceIdLen) != 0) continue;
      *ppBus = bus;
      return dev;
    }
  }
  return nullptr;
}

}  // namespace

TSP_RESULT CUSBDeviceKX::OpenDevice(const uint8_t* deviceId, uint32_t deviceIdLen) {
  bool bOnBus = false;
  {
    // Bus scans of every thread and process run one after the other. A lock
    // that cannot be had does not stop the scan.
    our_test_namespace::CProcessMutex scanLock;
    const bool locked = OpenDriverLock(scanLock, "USB_FIND") == 0 && scanLock.Lock() == 0;

    usb_init();
    usb_bus* bus = nullptr;
    struct usb_device* dev = FindOnBus(deviceId, deviceIdLen, &bus);
    if (dev != nullptr) {
      m_usb = usb_open(dev);
      if (m_usb != nullptr) {
        m_tokenLock.Open(DeviceLockName(dev->filename, bus->dirname));
      }
      // A device that cannot be opened may have gone in the meantime.
      bOnBus = m_usb != nullptr || FindOnBus(deviceId, deviceIdLen, &bus) != nullptr;
    }
    if (locked) scanLock.Unlock();
  }
  if (!bOnBus) {
    // Reported by the slot monitor a moment ago: taken out since.
    TspLog("The token is no longer on the bus.");
    return TSPR_TOKEN_NOT_PRESENT;
  }
  if (m_usb == nullptr) return TSPR_INVALID_HANDLE;

  usb_claim_interface(m_usb, 0);
  _TSP_TOKEN_ID_INFO atr;
  std::memset(&atr, 0, sizeof atr);
  const TSP_RESULT rv = im_GetATR(&atr);
  if (rv != TSPR_OK || atr.ucIDLen1 != KX31_ATR_LEN) {
    if (rv != TSPR_OK) TspLog("Get ATR error rv : %08x", rv);
    else TspLog("Get atr len: %d\n", atr.ucIDLen1);
    ReleaseUsb();
    m_tokenLock.Close();
    return m_gone ? TSPR_TOKEN_NOT_PRESENT : TSPR_ATR_ERROR;
  }
  m_atrForm[0] = 0x00;
  std::memcpy(m_atrForm + 1, atr.ID1, KX31_ATR_LEN);
  m_atrFormLen = KX31_ATR_FORM_LEN;

  GetSOUserEC(&m_pinInfo);
  return TSPR_OK;
}

void CUSBDeviceKX::ReleaseUsb() {
  if (m_usb == nullptr) return;
  usb_release_interface(m_usb, 0);
  usb_close(m_usb);
  m_usb = nullptr;
  m_unfinishedSince.reset();
}

TSP_RESULT CUSBDeviceKX::CloseDevice() {
  m_tokenLock.Close();
  ReleaseUsb();
  return TSPR_OK;
}
