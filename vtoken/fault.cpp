/*
 * Converts faults between the text grammar in fault.h and the Fault struct, in both directions.
 * parse_fault splits the text at the first '@'. It builds the fault from the colon-separated
 * fields before it, then adds the INS#K trigger, whose checks read the kind and stage already
 * parsed. describe writes the same grammar back, and any malformed text ends in
 * std::invalid_argument naming the offending part.
 */
#include "vtoken/fault.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace vtoken {

// Every field takes part, the trigger included, so two faults that differ only in when they are
// armed compare unequal.
bool Fault::operator==(const Fault& other) const {
  return kind == other.kind && stage == other.stage && ins == other.ins && value == other.value &&
         reply == other.reply && remaining == other.remaining && trigger_ins == other.trigger_ins &&
         trigger_writes == other.trigger_writes;
}

namespace {

struct StageName {
  UsbStage stage;
  const char* name;
};
// Both parse_stage and stage_name search this one table, so a stage left out here can be neither
// parsed nor named.
constexpr StageName kStages[] = {{UsbStage::any, "any"},       {UsbStage::open, "open"},
                                 {UsbStage::send, "send"},     {UsbStage::status, "status"},
                                 {UsbStage::response, "response"}, {UsbStage::atr, "atr"}};

// Splits at every colon and keeps empty fields, so the result always holds at least one field:
// "busy::" gives {"busy", "", ""}. The last pass takes substr up to npos, the rest of the text.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    fields.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return fields;
    start = colon + 1;
  }
}

long parse_number(const std::string& text, long low, long high, const char* what) {
  char* end = nullptr;
  errno = 0;
  // Base 0 lets strtol read decimal, 0x hex or 0-prefixed octal. Empty text, leftover characters
  // at *end, an overflow in errno or a value outside [low, high] all throw.
  long value = text.empty() ? 0 : std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end || errno || value < low || value > high)
    throw std::invalid_argument(std::string("bad ") + what + ": '" + text + "'");
  return value;
}

UsbStage parse_stage(const std::string& text) {
  for (const auto& s : kStages)
    if (text == s.name) return s.stage;
  throw std::invalid_argument("unknown USB stage '" + text +
                              "' (any, open, send, status, response, atr)");
}

// An absent COUNT gives 1 use and "always" gives 0, meaning every time. A number must lie in
// 1..1000000, and any field after the count is an error.
uint32_t parse_count(const std::vector<std::string>& fields, size_t index) {
  if (fields.size() <= index) return 1;
  if (fields.size() > index + 1) throw std::invalid_argument("too many fields");
  if (fields[index] == "always") return 0;
  return static_cast<uint32_t>(parse_number(fields[index], 1, 1000000, "count"));
}

// The fault before its trigger, if any.
Fault parse_untriggered(const std::string& text) {
  std::vector<std::string> f = split(text);
  Fault fault;
  const std::string& kind = f[0];
  // f is never empty because split always returns a field; need guards the fields each kind reads
  // by index.
  auto need = [&](size_t n) {
    if (f.size() < n) throw std::invalid_argument("fault '" + text + "' lacks fields");
  };
  if (kind == "error") {
    need(3);
    fault.kind = Fault::Kind::usb_error;
    fault.stage = parse_stage(f[1]);
    fault.value = static_cast<int32_t>(parse_number(f[2], 1, 200, "errno"));
    fault.remaining = parse_count(f, 3);
  } else if (kind == "short") {
    need(3);
    fault.kind = Fault::Kind::short_transfer;
    fault.stage = parse_stage(f[1]);
    if (fault.stage == UsbStage::any || fault.stage == UsbStage::open)
      throw std::invalid_argument("a short transfer needs send, status, response or atr");
    fault.value = static_cast<int32_t>(parse_number(f[2], 0, 65535, "byte count"));
    fault.remaining = parse_count(f, 3);
  } else if (kind == "busy") {
    need(2);
    fault.kind = Fault::Kind::busy;
    // A hold fixes value at kHold and remaining at 0, the pair Fault::holds tests.
    if (f[1] == "hold") {
      if (f.size() > 2) throw std::invalid_argument("a hold lasts until the faults are cleared; it takes no count");
      fault.value = Fault::kHold;
      fault.remaining = 0;
    } else {
      fault.value = f[1] == "forever" ? Fault::kForever
                                      : static_cast<int32_t>(parse_number(f[1], 0, 3600000, "milliseconds"));
      fault.remaining = parse_count(f, 2);
    }
  } else if (kind == "reply") {
    need(3);
    fault.kind = Fault::Kind::reply;
    // The INS is hex without a prefix: "D6" becomes "0xD6", which is 214; "*" gives kAnyIns.
    fault.ins = f[1] == "*" ? Fault::kAnyIns : static_cast<int>(parse_number("0x" + f[1], 0, 255, "INS"));
    fault.reply = from_hex(f[2]);
    // Two bytes are the status word alone, and 258 leaves room for 256 data bytes.
    if (fault.reply.size() < 2 || fault.reply.size() > 258)
      throw std::invalid_argument("a reply holds 2 to 258 bytes (data and status word)");
    fault.remaining = parse_count(f, 3);
  } else if (kind == "remove") {
    need(2);
    if (f.size() > 2) throw std::invalid_argument("too many fields");
    fault.kind = Fault::Kind::remove;
    fault.stage = parse_stage(f[1]);
    if (fault.stage == UsbStage::open) throw std::invalid_argument("remove applies to a transfer");
  } else {
    throw std::invalid_argument("unknown fault '" + kind + "' (error, short, busy, reply, remove)");
  }
  return fault;
}

// "INS#K" after the '@'.
void parse_trigger(const std::string& text, Fault& fault) {
  // Busy and reply faults skip the stage check; an error or removal must name send, status or
  // response. For "D6#3", trigger_ins is 0xD6 and trigger_writes is 3.
  if (fault.kind == Fault::Kind::short_transfer)
    throw std::invalid_argument("a trigger applies to error, remove, busy and reply");
  if (fault.kind != Fault::Kind::busy && fault.kind != Fault::Kind::reply && fault.stage != UsbStage::send && fault.stage != UsbStage::status &&
      fault.stage != UsbStage::response)
    throw std::invalid_argument("a triggered fault needs the send, status or response stage");
  const size_t hash = text.find('#');
  if (hash == std::string::npos) throw std::invalid_argument("a trigger reads INS#K, not '" + text + "'");
  fault.trigger_ins = static_cast<int>(parse_number("0x" + text.substr(0, hash), 0, 255, "INS"));
  fault.trigger_writes = static_cast<uint32_t>(parse_number(text.substr(hash + 1), 1, 1000000, "command number"));
}

std::string describe_untriggered(const Fault& fault) {
  std::string text;
  switch (fault.kind) {
    case Fault::Kind::usb_error:
      text = std::string("error:") + stage_name(fault.stage) + ":" + std::to_string(fault.value);
      break;
    case Fault::Kind::short_transfer:
      text = std::string("short:") + stage_name(fault.stage) + ":" + std::to_string(fault.value);
      break;
    case Fault::Kind::busy:
      // busy:hold and remove:STAGE come out without a count, the only forms parse_untriggered
      // accepts for them.
      if (fault.value == Fault::kHold) return "busy:hold";
      text = "busy:" + (fault.value == Fault::kForever ? std::string("forever") : std::to_string(fault.value));
      break;
    case Fault::Kind::reply: {
      std::string ins = "*";
      if (fault.ins != Fault::kAnyIns) ins = to_hex(Bytes{static_cast<uint8_t>(fault.ins)});
      std::string reply = to_hex(fault.reply);
      // Any spaces to_hex places between bytes are dropped, so the reply stays one unbroken field.
      reply.erase(std::remove(reply.begin(), reply.end(), ' '), reply.end());
      text = "reply:" + ins + ":" + reply;
      break;
    }
    case Fault::Kind::remove:
      return std::string("remove:") + stage_name(fault.stage);
  }
  // remaining 0 is written as "always", the word parse_count reads back as 0.
  return text + ":" + (fault.remaining == 0 ? std::string("always") : std::to_string(fault.remaining));
}

}  // namespace

const char* stage_name(UsbStage stage) {
  for (const auto& s : kStages)
    if (s.stage == stage) return s.name;
  return "?";
}

Fault parse_fault(const std::string& text) {
  // Without an '@', substr(0, npos) passes the whole text and no trigger is parsed.
  const size_t at = text.find('@');
  Fault fault = parse_untriggered(text.substr(0, at));
  if (at != std::string::npos) parse_trigger(text.substr(at + 1), fault);
  return fault;
}

std::string describe(const Fault& fault) {
  std::string text = describe_untriggered(fault);
  if (fault.has_trigger())
    text += "@" + to_hex(Bytes{static_cast<uint8_t>(fault.trigger_ins)}) + "#" + std::to_string(fault.trigger_writes);
  return text;
}

}  // namespace vtoken
