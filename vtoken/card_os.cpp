/*
 * Emulates the card operating system of a virtual token. process parses one command, clears the
 * challenge and the held answer unless the command is GET RESPONSE, dispatches by INS and CLA to a
 * handler, and logs both directions to the transcript with PIN blocks and private-key results
 * hidden. Handlers read and change the CardImage and report image_changed and a busy time in the
 * CardAnswer. Session state (selected application, current file, PIN verification, last challenge,
 * chosen key ids, held answer) lives in CardOs and is cleared by reset. A std::exception from a
 * handler becomes 6F00.
 */
#include "vtoken/card_os.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "vtoken/image_lock.h"
#include "vtoken/rsa_key.h"
#include "vtoken/secure_messaging.h"

namespace vtoken {

namespace {

// Status words the handlers answer; 63Cx and 61xx are built from counts instead of listed here.
enum : uint16_t {
  kSwOk = 0x9000,
  kSwEndOfFile = 0x6282,
  kSwWrongLength = 0x6700,
  kSwSecurityStatus = 0x6982,
  kSwPinBlocked = 0x6983,
  kSwConditions = 0x6985,
  kSwNoCurrentEf = 0x6986,
  kSwSmFailed = 0x6988,
  kSwWrongData = 0x6A80,
  kSwNotFound = 0x6A82,
  kSwWrongP1P2 = 0x6A86,
  kSwReferenceNotFound = 0x6A88,
  kSwWrongOffset = 0x6B00,
  kSwUnknownIns = 0x6D00,
  kSwUnknownCla = 0x6E00,
  kSwNoDiagnosis = 0x6F00,
};

enum : uint8_t {
  kInsVerify = 0x20,
  kInsMse = 0x22,
  kInsChangeReferenceData = 0x24,
  kInsPso = 0x2A,
  kInsGenerate = 0x46,
  kInsGetChallenge = 0x84,
  kInsSelect = 0xA4,
  kInsReadBinary = 0xB0,
  kInsGetResponse = 0xC0,
  kInsUpdateBinary = 0xD6,
  kInsReadPublicKey = 0xE6,
  kInsReadSerial = 0xEA,
  kInsWriteKey = 0xF4,
  kInsReadOemId = 0xFC,
};

// WRITE KEY must arrive under 84; serial, OEM id and public-key reads arrive under 80; every other
// command arrives under 00.
enum : uint8_t { kClaIso = 0x00, kClaProprietary = 0x80, kClaSecureMessaging = 0x84 };
// Used both as the P1 of WRITE KEY and as the type byte inside MSE data.
enum : uint8_t { kKeyTypeUserPin = 0x0B, kKeyTypePrivate = 0x22, kKeyTypePublic = 0x2A };

// The PKI application name, matched bare or zero-padded to 16 bytes.
constexpr uint8_t kPkiAid[9] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03};
constexpr size_t kPkiAidPadded = 16;
// Bounds for generated key sizes and for the modulus length of a written public key: 64 to 128
// bytes.
constexpr unsigned kMinKeyBits = 512, kMaxKeyBits = 1024;
constexpr size_t kMinModulus = kMinKeyBits / 8, kMaxModulus = kMaxKeyBits / 8;

// Accepts exactly 9 or 16 bytes whose first 9 match; any padding bytes must all be zero.
bool is_pki_aid(const Bytes& name) {
  if (name.size() != sizeof kPkiAid && name.size() != kPkiAidPadded) return false;
  if (std::memcmp(name.data(), kPkiAid, sizeof kPkiAid) != 0) return false;
  return std::all_of(name.begin() + sizeof kPkiAid, name.end(), [](uint8_t b) { return b == 0; });
}

// Flips byte order, because card records carry numbers least significant byte first while key
// slots keep them big-endian.
Bytes reversed(const uint8_t* p, size_t n) { return Bytes(std::reverse_iterator<const uint8_t*>(p + n),
                                                          std::reverse_iterator<const uint8_t*>(p)); }

// The same flip for a private exponent, written straight into a WipedBuffer rather than a plain
// vector.
WipedBuffer reversed_secret(const uint8_t* p, size_t n) {
  WipedBuffer out(n);
  std::reverse_copy(p, p + n, out.Data());
  return out;
}

}  // namespace

// Commands of five bytes or fewer carry no PIN data and are logged whole.
std::string command_for_transcript(const uint8_t* bytes, size_t size) {
  // VERIFY and CHANGE REFERENCE DATA carry PIN blocks: show the header alone.
  if (size > 5 && bytes[0] == kClaIso && (bytes[1] == kInsVerify || bytes[1] == kInsChangeReferenceData))
    return to_hex(bytes, 5) + " [" + std::to_string(size - 5) + " bytes of PIN blocks]";
  return to_hex(bytes, size);
}

// Per-command working state: the image and transcript, the challenge as it stood before this
// command cleared it, the answer being built, and whether its data must be hidden in the
// transcript.
struct CardOs::Exchange {
  CardImage& image;
  const Transcript& transcript;
  std::optional<std::array<uint8_t, 8>> challenge;  // the one this command may use for its MAC
  CardAnswer answer;
  // Set only by get_response when the held data came from a private-key operation; process then
  // logs only its length and the status word.
  bool answer_secret = false;

  bool strict() const { return image.settings.access == AccessProfile::strict; }
  // Appends rather than replaces, so after data_and_status the two status bytes end the response.
  void status(uint16_t sw) {
    const uint8_t word[2] = {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
    append(answer.response, word, sizeof word);
  }
  void data_and_status(const uint8_t* data, size_t size, uint16_t sw) {
    // Replaces anything built so far, so the data starts the response.
    answer.response = secret(data, size);
    status(sw);
  }
  // Key ids 1 to keys.size() map to keys[kid - 1]; 0 or anything beyond gives null, e.g. kid 10
  // with nine slots.
  KeySlot* key(uint8_t kid) { return kid >= 1 && kid <= image.keys.size() ? &image.keys[kid - 1] : nullptr; }
  // Notes sit in the transcript between the "> " command line and the "< " answer line.
  void note(const std::string& text) { transcript.line("= " + text); }
};

// Drops all session state but leaves the image untouched.
void CardOs::reset() {
  pki_selected_ = false;
  current_ef_.reset();
  user_verified_ = so_verified_ = false;
  challenge_.reset();
  generation_kid_.reset();
  private_kid_.reset();
  held_.Reset();
  held_secret_ = false;
}

CardAnswer CardOs::process(CardImage& image, const uint8_t* command, size_t size, const Transcript& transcript) {
  // The challenge is copied into the exchange before it is cleared below, so the command right
  // after GET CHALLENGE can still use it.
  Exchange x{image, transcript, challenge_, {}};
  x.answer.busy_ms = image.settings.busy_ms;  // key generation and use take their own time
  transcript.line("> " + command_for_transcript(command, size));
  std::optional<CommandApdu> apdu = parse_command(command, size);
  // A challenge serves the one command after it; a GET RESPONSE that fetches
  // the challenge's own answer does not count.
  if (!apdu || apdu->ins != kInsGetResponse) {
    challenge_.reset();
    // An answer waits for GET RESPONSE only until the next command.
    held_.Reset();
    held_secret_ = false;
  }
  // Any std::exception from a handler, such as std::bad_alloc from append, ends here.
  try {
    if (apdu)
      dispatch(x, *apdu);
    else
      x.status(kSwWrongLength);
  } catch (const std::exception& e) {
    transcript.line(std::string("! card failure: ") + e.what());
    // Partial data is dropped and image_changed cleared, so the answer is just 6F00.
    x.answer.response.Reset();
    x.answer.image_changed = false;
    x.status(kSwNoDiagnosis);
  }
  // answer_secret is set only just before data_and_status, so the response then holds at least the
  // two status bytes that Size() - 2 skips.
  const WipedBuffer& r = x.answer.response;
  transcript.line("< " + (x.answer_secret ? "[" + std::to_string(r.Size() - 2) + " bytes of a private-key result] " +
                                                to_hex(r.Data() + r.Size() - 2, 2)
                                          : to_hex(r)));
  return std::move(x.answer);
}

// Finds the handler by INS first; a known INS under the wrong CLA answers 6E00, except WRITE KEY,
// which answers 6988 without the secure-messaging CLA. An unknown INS answers 6D00 under a known
// CLA and 6E00 under any other.
void CardOs::dispatch(Exchange& x, const CommandApdu& a) {
  struct Command {
    uint8_t ins;
    uint8_t cla;
    void (CardOs::*run)(Exchange&, const CommandApdu&);
  };
  static const Command kCommands[] = {
      {kInsSelect, kClaIso, &CardOs::select},
      {kInsReadBinary, kClaIso, &CardOs::read_binary},
      {kInsUpdateBinary, kClaIso, &CardOs::update_binary},
      {kInsVerify, kClaIso, &CardOs::verify},
      {kInsChangeReferenceData, kClaIso, &CardOs::change_reference_data},
      {kInsGetChallenge, kClaIso, &CardOs::get_challenge},
      {kInsWriteKey, kClaSecureMessaging, &CardOs::write_key},
      {kInsReadSerial, kClaProprietary, &CardOs::read_serial},
      {kInsReadOemId, kClaProprietary, &CardOs::read_oem_id},
      {kInsReadPublicKey, kClaProprietary, &CardOs::read_public_key},
      {kInsMse, kClaIso, &CardOs::manage_security_environment},
      {kInsGenerate, kClaIso, &CardOs::generate_key_pair},
      {kInsPso, kClaIso, &CardOs::private_key_operation},
      {kInsGetResponse, kClaIso, &CardOs::get_response},
  };
  bool known_cla = a.cla == kClaIso || a.cla == kClaProprietary || a.cla == kClaSecureMessaging;
  for (const Command& c : kCommands) {
    if (c.ins != a.ins) continue;
    if (c.ins == kInsWriteKey && a.cla != kClaSecureMessaging) {
      x.note("WRITE KEY without secure messaging");
      return x.status(kSwSmFailed);
    }
    if (c.cla != a.cla) return x.status(kSwUnknownCla);
    return (this->*c.run)(x, a);
  }
  x.status(known_cla ? kSwUnknownIns : kSwUnknownCla);
}

// With get_response_for_data set, nonempty data is held and announced as 61xx instead of returned;
// empty data still answers 9000 directly.
void CardOs::answer_data(Exchange& x, const uint8_t* data, size_t size) {
  if (x.image.settings.get_response_for_data && size != 0)
    hold(x, data, size, false);
  else
    x.data_and_status(data, size, kSwOk);
}

// 61xx carries only the low byte of the size, so a 256-byte result announces 6100, which GET
// RESPONSE with Le 00 (read as 256) then fetches whole.
void CardOs::hold(Exchange& x, const uint8_t* data, size_t size, bool is_secret) {
  held_ = secret(data, size);
  held_secret_ = is_secret;
  x.status(static_cast<uint16_t>(0x6100 | (size & 0xFF)));
}

// Under the strict profile the user_verified_ flag is required: a correct user PIN sets it, and
// reset or a wrong user PIN clears it. On refusal 6982 is already written, so the caller just
// returns.
bool CardOs::key_use_allowed(Exchange& x) {
  if (!x.strict() || user_verified_) return true;
  x.status(kSwSecurityStatus);
  return false;
}

// P1P2 0400 selects the application by name and clears the current file. P1P2 0000 with a two-byte
// id selects 3F00, which leaves the application, or an elementary file, which is found only while
// the application is selected.
void CardOs::select(Exchange& x, const CommandApdu& a) {
  if (a.p1p2() == 0x0400) {
    if (!is_pki_aid(a.data)) return x.status(kSwNotFound);
    pki_selected_ = true;
    current_ef_.reset();
    return x.status(kSwOk);
  }
  if (a.p1p2() != 0x0000) return x.status(kSwWrongP1P2);
  if (a.data.size() != 2) return x.status(kSwWrongLength);
  uint16_t fid = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
  if (fid == 0x3F00) {
    pki_selected_ = false;
    current_ef_.reset();
    return x.status(kSwOk);
  }
  const ElementaryFile* file = pki_selected_ ? x.image.find_file(fid) : nullptr;
  if (!file) return x.status(kSwNotFound);
  current_ef_ = fid;
  // The answer is the file size as two big-endian bytes, e.g. a 300-byte file gives 01 2C.
  Bytes size{static_cast<uint8_t>(file->data.size() >> 8), static_cast<uint8_t>(file->data.size())};
  if (!x.image.settings.select_fci) return answer_data(x, size);
  // File control information: descriptor, file id, and the size last.
  Bytes fci{0x62, 0x0B, 0x82, 0x01, 0x01, 0x83, 0x02, a.data[0], a.data[1], 0x80, 0x02, size[0], size[1]};
  answer_data(x, fci);
}

// P1P2 is the offset. A read past the end returns the shorter data with 6282 and is never held for
// GET RESPONSE; e.g. offset 10 of a 16-byte file with Le 8 gives 6 bytes and 6282.
void CardOs::read_binary(Exchange& x, const CommandApdu& a) {
  if (!current_ef_) return x.status(kSwNoCurrentEf);
  // An Le is required; Le 00 asks for 256 bytes.
  if (!a.data.empty() || !a.le) return x.status(kSwWrongLength);
  if (*current_ef_ == kFidPrivateData && !key_use_allowed(x)) return;
  const Bytes& content = x.image.find_file(*current_ef_)->data;
  size_t offset = a.p1p2();
  if (offset >= content.size()) return x.status(kSwWrongOffset);
  size_t count = std::min<size_t>(*a.le, content.size() - offset);
  if (count < *a.le) return x.data_and_status(content.data() + offset, count, kSwEndOfFile);
  answer_data(x, content.data() + offset, count);
}

// Writes in place: a file never grows, so an offset plus length beyond its end answers 6700 and
// nothing is written.
void CardOs::update_binary(Exchange& x, const CommandApdu& a) {
  if (!current_ef_) return x.status(kSwNoCurrentEf);
  if (a.data.empty() || a.le) return x.status(kSwWrongLength);
  if (*current_ef_ == kFidPrivateData && !key_use_allowed(x)) return;
  Bytes& content = x.image.find_file(*current_ef_)->data;
  size_t offset = a.p1p2();
  if (offset >= content.size()) return x.status(kSwWrongOffset);
  if (offset + a.data.size() > content.size()) return x.status(kSwWrongLength);
  std::copy(a.data.begin(), a.data.end(), content.begin() + static_cast<long>(offset));
  x.answer.image_changed = true;
  x.status(kSwOk);
}

namespace {

// Compares a PIN block: a match restores the tries, a mismatch spends one.
uint16_t check_pin(PinState& pin, const uint8_t* block, bool& verified, bool& changed) {
  // A blocked PIN is not compared, and the verified flag is cleared.
  if (pin.tries_left == 0) {
    verified = false;
    return kSwPinBlocked;
  }
  // Compares in constant time over the stored block's 16 bytes; both callers have checked the data
  // length first.
  if (CRYPTO_memcmp(block, pin.block.Data(), pin.block.Size()) == 0) {
    // changed reports only whether the tries counter moved, so a correct PIN at full tries does
    // not mark the image changed.
    changed = pin.tries_left != pin.max_tries;
    pin.tries_left = pin.max_tries;
    verified = true;
    return kSwOk;
  }
  --pin.tries_left;
  changed = true;
  verified = false;
  // x is the tries now left, e.g. 63C2 after three misses of five; the counter never exceeds 15,
  // so it fits the nibble.
  return static_cast<uint16_t>(0x63C0 | pin.tries_left);
}

}  // namespace

// P2 0 checks the user PIN and P2 1 the SO PIN; the outcome sets or clears the matching verified
// flag.
void CardOs::verify(Exchange& x, const CommandApdu& a) {
  if (a.p1 != 0x00) return x.status(kSwWrongP1P2);
  if (a.p2 > 1) return x.status(kSwReferenceNotFound);
  if (a.data.size() != 16 || a.le) return x.status(kSwWrongLength);
  bool user = a.p2 == 0;
  x.status(check_pin(user ? x.image.user_pin : x.image.so_pin, a.data.data(), user ? user_verified_ : so_verified_,
                     x.answer.image_changed));
}

// The data is the old block followed by the new one. The new block is stored only if the old one
// verifies, and a mismatch spends a try as in VERIFY.
void CardOs::change_reference_data(Exchange& x, const CommandApdu& a) {
  if (a.p1 != 0x00) return x.status(kSwWrongP1P2);
  if (a.p2 > 1) return x.status(kSwReferenceNotFound);
  if (a.data.size() != 32 || a.le) return x.status(kSwWrongLength);
  bool user = a.p2 == 0;
  PinState& pin = user ? x.image.user_pin : x.image.so_pin;
  uint16_t sw = check_pin(pin, a.data.data(), user ? user_verified_ : so_verified_, x.answer.image_changed);
  if (sw == kSwOk) {
    std::copy(a.data.begin() + 16, a.data.end(), pin.block.begin());
    x.answer.image_changed = true;
  }
  x.status(sw);
}

// Le must be exactly 8. Under get_response_for_data the challenge is fetched by GET RESPONSE,
// which does not clear it, so the following command can still use it.
void CardOs::get_challenge(Exchange& x, const CommandApdu& a) {
  if (a.p1p2() != 0) return x.status(kSwWrongP1P2);
  if (!a.data.empty() || a.le != 8u) return x.status(kSwWrongLength);
  std::array<uint8_t, 8> challenge;
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) throw TokenError("no random bytes");
  challenge_ = challenge;
  answer_data(x, Bytes(challenge.begin(), challenge.end()));
}

void CardOs::write_key(Exchange& x, const CommandApdu& a) {
  // challenge_ was already cleared when this command arrived, so each challenge can open at most
  // one WRITE KEY.
  if (!x.challenge) {
    x.note("no fresh challenge for the MAC");
    return x.status(kSwSmFailed);
  }
  if (a.data.empty() || a.le) return x.status(kSwWrongLength);
  // Lc is rebuilt from the data size, which parse_command has already matched to P3.
  const uint8_t header[5] = {a.cla, a.ins, a.p1, a.p2, static_cast<uint8_t>(a.data.size())};
  OpenedMessage opened = open_secure_message(header, a.data, x.image.key_maintain.Data(), *x.challenge);
  switch (opened.status) {
    case OpenedMessage::Status::ok:
      break;
    case OpenedMessage::Status::malformed:
      return x.status(kSwWrongLength);
    case OpenedMessage::Status::bad_mac:
      x.note("MAC check failed");
      return x.status(kSwSmFailed);
    case OpenedMessage::Status::bad_length:
      x.note("deciphered length runs past the cryptogram");
      return x.status(kSwWrongData);
  }
  if (opened.zero_block_form) x.note("a plain zero block follows the cryptogram");
  const WipedBuffer& rec = opened.record;

  // The user PIN record is 18 bytes: the counter byte, a zero byte, then the 16-byte PIN block;
  // e.g. counter 53 gives 5 tries with 3 left.
  if (a.p1 == kKeyTypeUserPin) {
    if (a.p2 != 0) return x.status(kSwWrongP1P2);
    if (x.strict() && !so_verified_) return x.status(kSwSecurityStatus);
    // Counter byte: maximum tries in the high nibble, tries left in the low one.
    uint8_t max = rec.Size() == 18 ? rec[0] >> 4 : 0, left = rec.Size() == 18 ? rec[0] & 0x0F : 0;
    if (rec.Size() != 18 || rec[1] != 0x00 || max == 0 || left > max) return x.status(kSwWrongData);
    std::copy(rec.begin() + 2, rec.end(), x.image.user_pin.block.begin());
    x.image.user_pin.max_tries = max;
    x.image.user_pin.tries_left = left;
    x.note("user PIN record: " + std::to_string(max) + " tries, " + std::to_string(left) + " left");
  } else if (a.p1 == kKeyTypePublic || a.p1 == kKeyTypePrivate) {
    KeySlot* slot = x.key(a.p2);
    if (!slot) return x.status(kSwReferenceNotFound);
    // 00 00 45 eLen e 4E|44 82 00 len component, numbers least significant byte first.
    uint8_t tag = a.p1 == kKeyTypePublic ? 0x4E : 0x44;
    // e_len is read only when a fourth byte exists. The record must then be exactly 4 + e_len + 4
    // + component length bytes, e.g. 75 for a 3-byte exponent and a 64-byte modulus.
    size_t e_len = rec.Size() > 3 ? rec[3] : 0;
    size_t at = 4 + e_len;
    if (rec.Size() < at + 4 || rec[0] != 0 || rec[1] != 0 || rec[2] != 0x45 || e_len == 0 || rec[at] != tag ||
        rec[at + 1] != 0x82 || rec[at + 2] != 0x00 || rec.Size() != at + 4 + rec[at + 3])
      return x.status(kSwWrongData);
    if (a.p1 == kKeyTypePublic) {
      Bytes component = reversed(rec.Data() + at + 4, rec[at + 3]);
      Bytes exponent = reversed(rec.Data() + 4, e_len);
      // A public modulus must be 64 to 128 bytes, with a nonzero top byte and an odd last byte;
      // the exponent's top byte must be nonzero.
      if (component.size() < kMinModulus || component.size() > kMaxModulus || component[0] == 0 ||
          !(component.back() & 1) || exponent[0] == 0)
        return x.status(kSwWrongData);
      slot->modulus = component;
      slot->public_exponent = exponent;
      x.note("public key " + std::to_string(a.p2) + ": " + std::to_string(component.size() * 8) +
             " bits, exponent " + to_hex(exponent));
    } else {
      // Under strict, a private component needs the user PIN, while a public one needs no PIN at
      // all.
      if (x.strict() && !user_verified_) return x.status(kSwSecurityStatus);
      const size_t size = rec[at + 3];
      if (size == 0 || size > kMaxModulus) return x.status(kSwWrongData);
      slot->private_exponent = reversed_secret(rec.Data() + at + 4, size);
      x.note("private key " + std::to_string(a.p2) + ": " + std::to_string(slot->private_exponent.Size()) +
             "-byte exponent");
    }
  } else {
    return x.status(kSwWrongP1P2);
  }
  // Each accepted record marks the image changed.
  x.answer.image_changed = true;
  x.status(kSwOk);
}

void CardOs::read_serial(Exchange& x, const CommandApdu& a) {
  if (a.p1p2() != 0) return x.status(kSwWrongP1P2);
  // Le may be absent, 8 or 00; the 8 serial bytes answer any of them.
  if (!a.data.empty() || (a.le && *a.le != 8 && *a.le != 256)) return x.status(kSwWrongLength);
  answer_data(x, Bytes(x.image.serial.begin(), x.image.serial.end()));
}

void CardOs::read_oem_id(Exchange& x, const CommandApdu& a) {
  if (!x.image.has_oem_id) return x.status(kSwUnknownIns);  // a card OS older than the command
  if (a.p1p2() != 0x0200) return x.status(kSwWrongP1P2);
  if (!a.data.empty() || (a.le && *a.le != 4 && *a.le != 256)) return x.status(kSwWrongLength);
  answer_data(x, Bytes(x.image.oem_id.begin(), x.image.oem_id.end()));
}

// The answer is 45, the exponent length, the exponent least significant byte first, then 4E 82 00,
// the modulus length and the modulus reversed. This is the public record WRITE KEY takes, without
// its leading 00 00; Le is not checked.
void CardOs::read_public_key(Exchange& x, const CommandApdu& a) {
  if (a.p1 != kKeyTypePublic) return x.status(kSwWrongP1P2);
  if (!a.data.empty()) return x.status(kSwWrongLength);
  const KeySlot* slot = x.key(a.p2);
  if (!slot || !slot->has_public()) return x.status(kSwReferenceNotFound);
  const Bytes& e = slot->public_exponent;
  const Bytes& n = slot->modulus;
  Bytes reply{0x45, static_cast<uint8_t>(e.size())};
  reply.insert(reply.end(), e.rbegin(), e.rend());
  reply.insert(reply.end(), {0x4E, 0x82, 0x00, static_cast<uint8_t>(n.size())});
  reply.insert(reply.end(), n.rbegin(), n.rend());
  answer_data(x, reply);
}

// Either form only records a key id for a later GENERATE or PSO; the chosen ids persist until
// reset, and a failed MSE leaves them as they were.
void CardOs::manage_security_environment(Exchange& x, const CommandApdu& a) {
  const Bytes& d = a.data;
  if (a.p1p2() == 0x01B8) {  // key-pair generation: 83 02 kid 2A
    if (d.size() != 4 || d[0] != 0x83 || d[1] != 0x02 || d[3] != kKeyTypePublic) return x.status(kSwWrongData);
    if (!x.key(d[2])) return x.status(kSwReferenceNotFound);
    if (!key_use_allowed(x)) return;
    generation_kid_ = d[2];
    return x.status(kSwOk);
  }
  if (a.p1p2() == 0x41B8) {  // private-key operation: 80 01 80 83 02 kid 22
    if (d.size() != 7 || d[0] != 0x80 || d[1] != 0x01 || d[2] != 0x80 || d[3] != 0x83 || d[4] != 0x02 ||
        d[6] != kKeyTypePrivate)
      return x.status(kSwWrongData);
    const KeySlot* slot = x.key(d[5]);
    if (!slot || !slot->has_private()) return x.status(kSwReferenceNotFound);
    if (!key_use_allowed(x)) return;
    private_kid_ = d[5];
    return x.status(kSwOk);
  }
  x.status(kSwWrongP1P2);
}

// The data is the key size in bits, big-endian (e.g. 04 00 for 1024), a multiple of 64 from 512 to
// 1024. The new pair replaces all three components of the slot chosen by MSE, and the answer
// reports generate_busy_ms.
void CardOs::generate_key_pair(Exchange& x, const CommandApdu& a) {
  if (a.p1p2() != 0) return x.status(kSwWrongP1P2);
  if (a.data.size() != 2 || a.le) return x.status(kSwWrongLength);
  if (!generation_kid_) return x.status(kSwConditions);
  if (!key_use_allowed(x)) return;
  unsigned bits = static_cast<unsigned>(a.data[0] << 8 | a.data[1]);
  if (bits < kMinKeyBits || bits > kMaxKeyBits || bits % 64) return x.status(kSwWrongData);
  RsaKeyPair pair = generate_rsa_key(bits, x.image.settings.generation_exponent);
  KeySlot& slot = *x.key(*generation_kid_);
  slot.modulus = pair.modulus;
  slot.public_exponent = pair.public_exponent;
  slot.private_exponent = std::move(pair.private_exponent);
  x.answer.image_changed = true;
  x.answer.busy_ms = x.image.settings.generate_busy_ms;
  x.status(kSwOk);
}

// The input must be exactly the modulus length and numerically below the modulus. The raw RSA
// result is held as a secret and announced as 61xx whatever get_response_for_data says, so it is
// fetched by GET RESPONSE and hidden in the transcript.
void CardOs::private_key_operation(Exchange& x, const CommandApdu& a) {
  if (a.p1p2() != 0x8680) return x.status(kSwWrongP1P2);
  if (!private_kid_) return x.status(kSwConditions);
  if (!key_use_allowed(x)) return;
  const KeySlot* slot = x.key(*private_kid_);
  // Checked again here, because the public modulus is needed too and MSE required only the private
  // half.
  if (!slot || !slot->has_public() || !slot->has_private()) return x.status(kSwReferenceNotFound);
  if (a.data.size() != slot->modulus.size()) return x.status(kSwWrongLength);
  if (!below_modulus(a.data, slot->modulus)) return x.status(kSwWrongData);
  const WipedBuffer result = rsa_raw(slot->modulus, slot->private_exponent, a.data);
  hold(x, result.Data(), result.Size(), true);
  x.answer.busy_ms = x.image.settings.pso_busy_ms;
}

// Returns up to Le bytes of the held answer (256 when Le is absent or 00) and announces the rest
// as 61xx. For example, 128 bytes held and Le 100 give 100 bytes with 611C, then 28 bytes with
// 9000; a further GET RESPONSE finds nothing held and answers 6985.
void CardOs::get_response(Exchange& x, const CommandApdu& a) {
  if (a.p1p2() != 0) return x.status(kSwWrongP1P2);
  if (!a.data.empty()) return x.status(kSwWrongLength);
  if (held_.Empty()) return x.status(kSwConditions);
  const size_t count = std::min<size_t>(a.le.value_or(256), held_.Size());
  const size_t rest = held_.Size() - count;
  x.answer_secret = held_secret_;
  const uint16_t sw = rest == 0 ? uint16_t{kSwOk} : static_cast<uint16_t>(0x6100 | (rest & 0xFF));
  x.data_and_status(held_.Data(), count, sw);
  // Moves the unsent bytes to the front of the held buffer before shrinking it, so the next fetch
  // starts where this one stopped.
  std::memmove(held_.Data(), held_.Data() + count, rest);
  held_.Resize(rest);
}

}  // namespace vtoken
