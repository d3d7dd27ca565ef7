// The virtual bus as libusb 0.1 shows it: buses, device records, ids,
// insertion and removal.
#include <cerrno>
#include <filesystem>
#include <map>

#include <kx31/kx31_token.h>

#include "vtoken/tests/virtual_token_fixture.h"
#include "vtoken/token_link.h"
#include "vtoken/virtual_bus.h"

namespace vtoken::testing {
namespace {

// "bus/device vendor:product" of every listed device, in list order.
std::vector<std::string> bus_walk() {
  usb_init();
  usb_find_busses();
  usb_find_devices();
  std::vector<std::string> walk;
  for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
    EXPECT_EQ(bus, bus->next ? bus->next->prev : bus);
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
      EXPECT_EQ(dev->bus, bus);
      char ids[16];
      std::snprintf(ids, sizeof ids, "%04x:%04x", dev->descriptor.idVendor, dev->descriptor.idProduct);
      walk.push_back(std::string(bus->dirname) + "/" + dev->filename + " " + ids);
    }
  }
  return walk;
}

class UsbBus : public VirtualTokenTest {};

TEST_F(UsbBus, ListsTokensByBusAndAddress) {
  create_token("a");
  create_token("b", [](TokenSetup& setup) { setup.bus = 2; });
  create_token("c");
  create_token("other-device", {}, [](CardImage& image) { image.usb.vendor_id = 0x1234; });
  EXPECT_EQ(bus_walk(), (std::vector<std::string>{"001/002 2a5c:0802", "001/003 2a5c:0802", "001/004 1234:0802",
                                                 "002/002 2a5c:0802"}));
  // The records look like a vendor-class device with one interface.
  struct usb_device* dev = device("a");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->descriptor.bDeviceClass, USB_CLASS_VENDOR_SPEC);
  ASSERT_NE(dev->config, nullptr);
  EXPECT_EQ(dev->config->bNumInterfaces, 1);
  EXPECT_EQ(dev->config->interface->altsetting->bInterfaceNumber, 0);
  usb_dev_handle* handle = usb_open(dev);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(usb_device(handle), dev);
  EXPECT_EQ(usb_claim_interface(handle, 0), 0);
  EXPECT_EQ(usb_claim_interface(handle, 1), -EINVAL);
  char text[64];
  EXPECT_GT(usb_get_string_simple(handle, 1, text, sizeof text), 0);
  EXPECT_STREQ(text, "Kestrix Technologies Co., Ltd.");
  EXPECT_EQ(usb_release_interface(handle, 0), 0);
  EXPECT_EQ(usb_close(handle), 0);
}

TEST_F(UsbBus, AnEmptyOrUnsetDirectoryIsABusWithoutTokens) {
  EXPECT_TRUE(bus_walk().empty());
  ASSERT_NE(usb_get_busses(), nullptr);
  EXPECT_STREQ(usb_get_busses()->dirname, "001");
  unsetenv(kTokenDirVariable);
  EXPECT_TRUE(bus_walk().empty());
}

TEST_F(UsbBus, RemovalEndsOpenHandlesAndReinsertionGivesANewDevice) {
  create_token("t");
  auto card = open("t");
  struct usb_device* before = device("t");
  ASSERT_NE(before, nullptr);
  std::string old_name = before->filename;

  tokens().remove("t");
  uint8_t status = 0;
  EXPECT_EQ(card->control(KX31_REQ_TYPE_IN, KX31_REQ_GET_STATUS, &status, 1), -ENODEV);
  EXPECT_TRUE(bus_walk().empty());
  EXPECT_EQ(usb_open(before), nullptr);  // a stale record is still readable, not openable
  EXPECT_EQ(before->filename, old_name);

  tokens().insert("t");
  EXPECT_EQ(card->control(KX31_REQ_TYPE_IN, KX31_REQ_GET_STATUS, &status, 1), -ENODEV);
  struct usb_device* after = device("t");
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after->filename, old_name);
  auto again = open("t");
  EXPECT_EQ(sw(again->transmit("80 EA 00 00 08")), 0x9000);
}

// Records of devices gone are freed once enough others have gone after
// them, except one a handle is open on: it stays readable until the handle
// is closed, however often tokens come and go meanwhile.
TEST_F(UsbBus, ARecordWithAnOpenHandleOutlivesAnyNumberOfReplugs) {
  create_token("held");
  create_token("t");
  struct usb_device* held = device("held");
  ASSERT_NE(held, nullptr);
  const std::string held_name = held->filename;
  usb_dev_handle* handle = usb_open(held);
  ASSERT_NE(handle, nullptr);
  tokens().remove("held");
  for (uint64_t replug = 0; replug < 4 * VirtualBus::kStaleRecords; ++replug) {
    tokens().remove("t");
    EXPECT_EQ(bus_walk().size(), 0u);
    tokens().insert("t");
    EXPECT_EQ(bus_walk().size(), 1u);
  }
  EXPECT_EQ(usb_device(handle), held);
  EXPECT_EQ(usb_device(handle)->filename, held_name);
  char status = 0;
  EXPECT_EQ(usb_control_msg(handle, KX31_REQ_TYPE_IN, KX31_REQ_GET_STATUS, 0, 0, &status, 1, 1000), -ENODEV);
  EXPECT_EQ(usb_close(handle), 0);
}

TEST_F(UsbBus, AnImageCopiedInByHandGetsAFreeAddress) {
  create_token("a");
  create_token("b");
  tokens().remove("b");
  // A copy of the removed "b" keeps b's old address, free on the bus; a copy
  // of "a" collides with it, and the name sorted first keeps the address.
  std::filesystem::copy_file(tokens().removed_path("b"), tokens().path() + "/copy.vtoken");
  std::filesystem::copy_file(tokens().image_path("a"), tokens().path() + "/z-copy.vtoken");
  EXPECT_EQ(bus_walk(), (std::vector<std::string>{"001/002 2a5c:0802", "001/003 2a5c:0802", "001/004 2a5c:0802"}));
  EXPECT_EQ(image("a").usb.address, 2);
  EXPECT_EQ(image("copy").usb.address, 3);
  EXPECT_EQ(image("z-copy").usb.address, 4);
}

TEST_F(UsbBus, AnArmedOpenFaultRefusesOneOpen) {
  create_token("t", {}, [](CardImage& image) { image.faults.push_back(parse_fault("error:open:5")); });
  struct usb_device* dev = device("t");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(usb_open(dev), nullptr);
  usb_dev_handle* handle = usb_open(dev);
  ASSERT_NE(handle, nullptr);
  usb_close(handle);
}

TEST_F(UsbBus, TheAtrIsTheKx31sWithPerTokenBytesFromTheSerial) {
  create_token("t", [](TokenSetup& setup) { setup.serial = std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0xAB, 0xCD}; });
  auto card = open("t");
  Bytes atr = card->atr();
  ASSERT_EQ(atr.size(), KX31_ATR_LEN);
  for (size_t i = 0; i < KX31_ATR_LEN; ++i) {
    if (KX31_ATR_FORM_MASK[i + 1]) {
      EXPECT_EQ(atr[i], KX31_ATR[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(atr[15], 0xAB);
  EXPECT_EQ(atr[16], 0xCD);
  EXPECT_EQ(atr[KX31_ATR_VERSION_INDEX], 0x21);
}

}  // namespace
}  // namespace vtoken::testing
