/*
 * Serializes a CardImage to bytes and reads it back. An image is a fixed header (magic bytes,
 * format version and four USB identity fields) followed by tag-length-value records: a one-byte
 * tag, a little-endian u32 body length and the body. Writer appends to a WipedBuffer, and Reader
 * walks a bounded span, throwing ImageFormatError on any read past its end. decode_image gives
 * each record its own Reader and finally checks that every required tag appeared.
 */
#include "vtoken/image_codec.h"

#include <cstring>
#include <utility>

namespace vtoken {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'V', 'T', 'O', 'K', 'E', 'N'};
// decode_identity rejects any other version, and decode_image rejects whatever decode_identity
// rejects.
constexpr uint16_t kFormatVersion = 1;

enum Tag : uint8_t {
  kTagAtr = 1,
  kTagSerial = 2,
  kTagOemId = 3,
  kTagKeyMaintain = 4,
  kTagFile = 5,
  kTagUserPin = 6,
  kTagSoPin = 7,
  kTagKeySlotCount = 8,
  kTagKeyPart = 9,
  kTagSettings = 10,
  kTagGenerationExponent = 11,
  kTagFault = 12,
  // The trigger of the fault record before it.
  kTagFaultTrigger = 13,
};
// The decoder refuses a part value above kPartPrivateExponent.
enum KeyPart : uint8_t { kPartModulus = 0, kPartPublicExponent = 1, kPartPrivateExponent = 2 };

class Writer {
 public:
  void u8(uint8_t v) { raw(&v, 1); }
  // Integers are little-endian: u16(0x1234) writes 34 12, and u32 writes its low half first.
  void u16(uint16_t v) {
    u8(v & 0xFF);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void raw(const uint8_t* p, size_t n) { append(out, p, n); }
  void head(uint8_t tag, size_t length) {
    u8(tag);
    u32(static_cast<uint32_t>(length));
  }
  void record(uint8_t tag, const uint8_t* p, size_t n) {
    head(tag, n);
    raw(p, n);
  }
  void record(uint8_t tag, const Bytes& value) { record(tag, value.data(), value.size()); }
  void record(uint8_t tag, const WipedBuffer& value) { record(tag, value.Data(), value.Size()); }
  // An image holds the card's secrets.
  WipedBuffer out;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool done() const { return pos_ == n_; }
  size_t left() const { return n_ - pos_; }
  const uint8_t* take(size_t n) {
    if (n > left()) throw ImageFormatError("card image truncated");
    const uint8_t* at = p_ + pos_;
    pos_ += n;
    return at;
  }
  uint8_t u8() { return *take(1); }
  uint16_t u16() {
    const uint8_t* b = take(2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }
  uint32_t u32() {
    // The low half is read in its own statement because two u16 calls in one expression would be
    // unsequenced, and the halves could be taken in either order.
    uint32_t low = u16();
    return low | static_cast<uint32_t>(u16()) << 16;
  }
  Bytes bytes(size_t n) {
    const uint8_t* b = take(n);
    return Bytes(b, b + n);
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// The body is the PIN block followed by max_tries and tries_left. read_pin takes 16 block bytes,
// so a 16-byte block gives the 18-byte record decode_image demands.
void write_pin(Writer& w, uint8_t tag, const PinState& pin) {
  w.head(tag, pin.block.Size() + 2);
  w.raw(pin.block.Data(), pin.block.Size());
  w.u8(pin.max_tries);
  w.u8(pin.tries_left);
}

PinState read_pin(Reader& r) {
  PinState pin;
  std::memcpy(pin.block.Data(), r.take(16), 16);
  pin.max_tries = r.u8();
  pin.tries_left = r.u8();
  // A counter above kMaxPinTries, or more tries left than the maximum, is refused.
  if (pin.max_tries > kMaxPinTries || pin.tries_left > pin.max_tries)
    throw ImageFormatError("card image holds an impossible PIN counter");
  return pin;
}

// Builds a fault body: 12 fixed bytes (kind, stage, ins, value, remaining) and then the reply,
// which fills the rest of the record. The trigger is not part of it; encode_image writes that as
// its own record right after.
WipedBuffer fault_record(const Fault& f) {
  Writer w;
  w.u8(static_cast<uint8_t>(f.kind));
  w.u8(static_cast<uint8_t>(f.stage));
  // Only the low 16 bits of ins are kept: kAnyIns (-1) becomes 0xFFFF, which read_fault's int16_t
  // cast turns back into -1.
  w.u16(static_cast<uint16_t>(f.ins & 0xFFFF));
  w.u32(static_cast<uint32_t>(f.value));
  w.u32(f.remaining);
  w.raw(f.reply.data(), f.reply.size());
  return std::move(w.out);
}

Fault read_fault(Reader& r) {
  Fault f;
  uint8_t kind = r.u8(), stage = r.u8();
  if (kind < 1 || kind > 5 || stage > 5) throw ImageFormatError("card image holds an unknown fault");
  f.kind = static_cast<Fault::Kind>(kind);
  f.stage = static_cast<UsbStage>(stage);
  f.ins = static_cast<int16_t>(r.u16());
  f.value = static_cast<int32_t>(r.u32());
  f.remaining = r.u32();
  f.reply = r.bytes(r.left());
  return f;
}

}  // namespace

WipedBuffer encode_image(const CardImage& image) {
  Writer w;
  w.raw(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
  w.u16(kFormatVersion);
  w.u16(image.usb.bus);
  w.u16(image.usb.address);
  w.u16(image.usb.vendor_id);
  w.u16(image.usb.product_id);

  w.record(kTagAtr, image.atr);
  w.record(kTagSerial, Bytes(image.serial.begin(), image.serial.end()));
  if (image.has_oem_id) w.record(kTagOemId, Bytes(image.oem_id.begin(), image.oem_id.end()));
  w.record(kTagKeyMaintain, image.key_maintain);
  for (const auto& file : image.files) {
    // The FID is written high byte first, unlike the little-endian integers, and the file contents
    // follow it.
    w.head(kTagFile, 2 + file.data.size());
    w.u8(static_cast<uint8_t>(file.fid >> 8));
    w.u8(static_cast<uint8_t>(file.fid));
    w.raw(file.data.data(), file.data.size());
  }
  write_pin(w, kTagUserPin, image.user_pin);
  write_pin(w, kTagSoPin, image.so_pin);
  // The slot count comes before any key part because the decoder checks each part's slot number
  // against a count it has already read.
  w.record(kTagKeySlotCount, Bytes{static_cast<uint8_t>(image.keys.size())});
  for (size_t i = 0; i < image.keys.size(); ++i) {
    const KeySlot& slot = image.keys[i];
    struct Part {
      KeyPart part;
      const uint8_t* bytes;
      size_t size;
    };
    const Part parts[] = {{kPartModulus, slot.modulus.data(), slot.modulus.size()},
                          {kPartPublicExponent, slot.public_exponent.data(), slot.public_exponent.size()},
                          {kPartPrivateExponent, slot.private_exponent.Data(), slot.private_exponent.Size()}};
    for (const Part& p : parts) {
      // An empty part writes no record and stays empty when decoded. Slot numbers are 1-based, so
      // keys[0] is written as 1.
      if (p.size == 0) continue;
      w.head(kTagKeyPart, 2 + p.size);
      w.u8(static_cast<uint8_t>(i + 1));
      w.u8(p.part);
      w.raw(p.bytes, p.size);
    }
  }
  const CardSettings& s = image.settings;
  Writer settings;
  settings.u8(static_cast<uint8_t>(s.access));
  // Bit 0 is get_response_for_data, bit 1 select_fci and bit 2 transcript. With the access byte
  // and three u32 values, the settings body comes to 14 bytes.
  settings.u8(static_cast<uint8_t>(s.get_response_for_data | s.select_fci << 1 | s.transcript << 2));
  settings.u32(s.busy_ms);
  settings.u32(s.pso_busy_ms);
  settings.u32(s.generate_busy_ms);
  w.record(kTagSettings, settings.out);
  w.record(kTagGenerationExponent, s.generation_exponent);
  for (const auto& fault : image.faults) {
    w.record(kTagFault, fault_record(fault));
    if (!fault.has_trigger()) continue;
    w.head(kTagFaultTrigger, 6);
    w.u16(static_cast<uint16_t>(fault.trigger_ins));
    w.u32(fault.trigger_writes);
  }
  return std::move(w.out);
}

CardImage copy_image(const CardImage& image) {
  // Copies by a full encode and decode round trip, so the copy passes the same checks as an image
  // read from storage.
  const WipedBuffer bytes = encode_image(image);
  return decode_image(bytes.Data(), bytes.Size());
}

std::optional<UsbIdentity> decode_identity(const uint8_t* data, size_t size) {
  if (size < kImageHeaderSize || std::memcmp(data, kMagic, sizeof kMagic) != 0) return std::nullopt;
  // Reads only the header, so the USB identity is available without parsing any record.
  Reader r(data + sizeof kMagic, kImageHeaderSize - sizeof kMagic);
  if (r.u16() != kFormatVersion) return std::nullopt;
  UsbIdentity usb;
  usb.bus = r.u16();
  usb.address = r.u16();
  usb.vendor_id = r.u16();
  usb.product_id = r.u16();
  return usb;
}

CardImage decode_image(const uint8_t* data, size_t size) {
  std::optional<UsbIdentity> usb = decode_identity(data, size);
  if (!usb) throw ImageFormatError("not a card image of this version");
  CardImage image;
  image.usb = *usb;
  image.has_oem_id = false;
  unsigned seen = 0;
  Reader records(data + kImageHeaderSize, size - kImageHeaderSize);
  // Records may arrive in any order, except that key parts need an earlier slot count and a
  // trigger must directly follow its fault. A second file with the same FID throws.
  while (!records.done()) {
    uint8_t tag = records.u8();
    uint32_t length = records.u32();
    // take(length) throws if the body runs past the image, and the sub-Reader keeps the body's
    // reads inside this record.
    Reader r(records.take(length), length);
    auto exact = [&](size_t n) {
      if (length != n) throw ImageFormatError("card image record of a wrong size");
    };
    switch (tag) {
      case kTagAtr:
        image.atr = r.bytes(length);
        break;
      case kTagSerial:
        exact(8);
        std::memcpy(image.serial.data(), r.take(8), 8);
        break;
      case kTagOemId:
        exact(4);
        std::memcpy(image.oem_id.data(), r.take(4), 4);
        image.has_oem_id = true;
        break;
      case kTagKeyMaintain:
        exact(16);
        std::memcpy(image.key_maintain.Data(), r.take(16), 16);
        break;
      case kTagFile: {
        if (length < 2 || length > 2 + 65535) throw ImageFormatError("card image file record of a wrong size");
        uint16_t fid = static_cast<uint16_t>(r.u8() << 8);
        fid |= r.u8();
        if (image.find_file(fid)) throw ImageFormatError("card image holds a file twice");
        image.files.push_back({fid, r.bytes(r.left())});
        break;
      }
      case kTagUserPin:
      case kTagSoPin:
        exact(18);
        (tag == kTagUserPin ? image.user_pin : image.so_pin) = read_pin(r);
        break;
      case kTagKeySlotCount: {
        exact(1);
        uint8_t count = r.u8();
        if (count > kMaxKeySlots) throw ImageFormatError("card image holds too many key slots");
        image.keys.resize(count);
        break;
      }
      case kTagKeyPart: {
        if (length < 3) throw ImageFormatError("card image key record of a wrong size");
        uint8_t kid = r.u8(), part = r.u8();
        // kid must name a slot made by an earlier slot-count record; before one, keys is empty and
        // every key part is refused.
        if (kid < 1 || kid > image.keys.size() || part > kPartPrivateExponent)
          throw ImageFormatError("card image key record for no key slot");
        KeySlot& slot = image.keys[kid - 1];
        if (part == kPartPrivateExponent) {
          const size_t exponent_size = r.left();
          slot.private_exponent = secret(r.take(exponent_size), exponent_size);
        } else {
          (part == kPartModulus ? slot.modulus : slot.public_exponent) = r.bytes(r.left());
        }
        break;
      }
      case kTagSettings: {
        exact(14);
        CardSettings& s = image.settings;
        uint8_t access = r.u8(), flags = r.u8();
        if (access > 1) throw ImageFormatError("card image holds an unknown access profile");
        s.access = static_cast<AccessProfile>(access);
        s.get_response_for_data = flags & 1;
        s.select_fci = flags & 2;
        s.transcript = flags & 4;
        s.busy_ms = r.u32();
        s.pso_busy_ms = r.u32();
        s.generate_busy_ms = r.u32();
        break;
      }
      case kTagGenerationExponent:
        image.settings.generation_exponent = r.bytes(length);
        break;
      case kTagFault:
        if (length < 12) throw ImageFormatError("card image fault record of a wrong size");
        image.faults.push_back(read_fault(r));
        break;
      case kTagFaultTrigger: {
        exact(6);
        const uint16_t ins = r.u16();
        const uint32_t writes = r.u32();
        // A trigger attaches to the last fault read, which must exist and have no trigger yet. The
        // INS must fit a byte and the count be at least 1, the same ranges parse_trigger enforces.
        if (image.faults.empty() || image.faults.back().has_trigger() || ins > 0xFF || writes == 0)
          throw ImageFormatError("card image holds a fault trigger for no fault");
        image.faults.back().trigger_ins = ins;
        image.faults.back().trigger_writes = writes;
        break;
      }
      default:
        throw ImageFormatError("card image holds an unknown record");
    }
    // Every known tag is below 32 and gets its own bit. Only the OEM ID, file, key part, fault and
    // trigger records are left out of required.
    if (tag < 32) seen |= 1u << tag;
  }
  const unsigned required = 1u << kTagAtr | 1u << kTagSerial | 1u << kTagKeyMaintain | 1u << kTagUserPin |
                            1u << kTagSoPin | 1u << kTagKeySlotCount | 1u << kTagSettings |
                            1u << kTagGenerationExponent;
  if ((seen & required) != required) throw ImageFormatError("card image lacks a required record");
  return image;
}

}  // namespace vtoken
