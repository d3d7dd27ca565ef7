/*
 * Emulates the device end of the four vendor control requests on a token image file. Each public
 * call takes the mutex and goes through with_image, which locks the image, rereads it when it
 * changed on disk, lets one step run, and saves the image when the step changed it. A transfer
 * first applies any armed USB fault and then runs the stage. SEND starts an answer and makes the
 * link busy, GET_STATUS reports busy or ready, GET_RESPONSE hands the answer over and returns to
 * idle, and GET_ATR resets everything. A link whose image is gone or changed identity fails from
 * then on.
 */
#include "vtoken/token_link.h"

#include <kx31/kx31_token.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vtoken {

namespace {

// Any other type and request pair yields any, which transfer refuses.
UsbStage classify(int request_type, int request) {
  if (request_type == KX31_REQ_TYPE_OUT && request == KX31_REQ_SEND_APDU) return UsbStage::send;
  if (request_type == KX31_REQ_TYPE_IN && request == KX31_REQ_GET_STATUS) return UsbStage::status;
  if (request_type == KX31_REQ_TYPE_IN && request == KX31_REQ_GET_RESPONSE) return UsbStage::response;
  if (request_type == KX31_REQ_TYPE_IN && request == KX31_REQ_GET_ATR) return UsbStage::atr;
  return UsbStage::any;
}

// Takes the first armed fault of one of `kinds` that applies at `stage`,
// using it up; the copy stays valid for the caller.
std::optional<Fault> take_fault(CardImage& image, UsbStage stage, std::initializer_list<Fault::Kind> kinds,
                                int ins, bool& changed) {
  for (auto it = image.faults.begin(); it != image.faults.end(); ++it) {
    // Faults still waiting for their trigger command are not yet armed and are skipped.
    if (it->has_trigger() || std::find(kinds.begin(), kinds.end(), it->kind) == kinds.end()) continue;
    if (it->kind == Fault::Kind::reply) {
      // A reply fault matches on INS, with kAnyIns matching every command; busy faults match at
      // any stage.
      if (it->ins != Fault::kAnyIns && it->ins != ins) continue;
    } else if (it->kind != Fault::Kind::busy && it->stage != stage &&
               !(it->stage == UsbStage::any && stage != UsbStage::open)) {
      continue;
    }
    Fault fault = *it;
    // A remaining count of 0 is never decremented, so the fault stays; from 2 it drops to 1 and
    // the fault is kept, then at 0 it is erased. The copy is taken before the erase invalidates
    // it.
    if (it->remaining != 0 && --it->remaining == 0) image.faults.erase(it);
    // Marks the image for saving, because a fault was used up or its count changed.
    changed = true;
    return fault;
  }
  return std::nullopt;
}

// Counts a command with INS `ins` on its way to the card against the faults
// that wait for it, arming each at its command; true when one was armed.
bool count_command(CardImage& image, int ins, bool& changed) {
  bool armed = false;
  for (Fault& fault : image.faults) {
    if (!fault.has_trigger() || fault.trigger_ins != ins) continue;
    changed = true;
    // Example: trigger_writes 2 waits through one matching command and is armed by the second, so
    // it can fire on that same command.
    if (--fault.trigger_writes != 0) continue;
    fault.trigger_ins = Fault::kNoTrigger;
    armed = true;
  }
  return armed;
}

bool holds_commands(const CardImage& image) {
  return std::any_of(image.faults.begin(), image.faults.end(), [](const Fault& fault) { return fault.holds(); });
}

}  // namespace

// identity is the USB identity the device was opened as; later calls compare the image against it.
TokenLink::TokenLink(TokenDirectory directory, std::string name, UsbIdentity identity)
    : directory_(std::move(directory)), name_(std::move(name)), identity_(identity) {}

template <class Step>
int TokenLink::with_image(Step step) {
  // gone_ never clears, so once pulled out this link keeps failing even if the token comes back.
  if (gone_) {
    last_error_ = "No such device";
    return -ENODEV;
  }
  try {
    std::optional<ImageLock> lock = ImageLock::acquire(directory_.image_path(name_));
    // The image is reread only when none is cached or the lock does not match the state noted at
    // the last read or save, so edits made elsewhere are picked up.
    if (lock && (!image_ || !lock->is(image_file_))) {
      image_ = lock->read();
      image_file_ = lock->hold();
    }
    // Pulled out, or pulled out and put back as a new device.
    if (!lock || !(image_->usb == identity_)) {
      gone_ = true;
      last_error_ = "No such device";
      return -ENODEV;
    }
    Transcript transcript(directory_.transcript_path(name_), image_->settings.transcript);
    bool changed = false, pull_out = false;
    int result = step(*image_, transcript, changed, pull_out);
    if (changed) {
      // The state is noted again after the save, so the link's own write does not force a reread
      // next time.
      lock->save(*image_);
      image_file_ = lock->hold();
    }
    if (pull_out) {
      // The still-locked image is moved into removed/, as a remove fault pulls the token out.
      lock->move_to(directory_.removed_path(name_, true));
      transcript.line("* token pulled out");
      gone_ = true;
    }
    if (result < 0) last_error_ = std::strerror(-result);
    return result;
  } catch (const std::exception& e) {
    last_error_ = e.what();
    return -EIO;
  }
}

bool TokenLink::open() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Succeeds unless a usb_error fault armed for the open stage fires; the fault's value is
  // returned negated as an errno.
  return with_image([&](CardImage& image, const Transcript& transcript, bool& changed, bool&) {
           std::optional<Fault> fault = take_fault(image, UsbStage::open, {Fault::Kind::usb_error}, 0, changed);
           if (!fault) return 0;
           transcript.line("usb open error -" + std::to_string(fault->value) + " (injected)");
           return -fault->value;
         }) == 0;
}

int TokenLink::reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Clears the card state and any pending answer; the image itself is not touched.
  return with_image([&](CardImage&, const Transcript& transcript, bool&, bool&) {
    card_.reset();
    drop_answer();
    transcript.line("* reset");
    return 0;
  });
}

int TokenLink::control(int request_type, int request, int value, int index, uint8_t* data, int size) {
  std::lock_guard<std::mutex> guard(mutex_);
  UsbStage stage = classify(request_type, request);
  return with_image([&](CardImage& image, const Transcript& transcript, bool& changed, bool& pull_out) {
    return transfer(image, transcript, stage, value, index, data, size, changed, pull_out);
  });
}

int TokenLink::transfer(CardImage& image, const Transcript& transcript, UsbStage stage, int value, int index,
                        uint8_t* data, int size, bool& changed, bool& pull_out) {
  if (stage == UsbStage::any) {
    transcript.line("! unknown request");
    return -EPIPE;
  }
  // Nonzero wValue or wIndex is refused with -EPIPE before any fault is used up.
  if (value != 0 || index != 0) {
    transcript.line(std::string("! ") + stage_name(stage) + " with wValue " + std::to_string(value) +
                    " and wIndex " + std::to_string(index));
    return -EPIPE;
  }
  if (size < 0 || (size > 0 && !data)) return -EINVAL;
  const std::initializer_list<Fault::Kind> transfer_kinds = {Fault::Kind::usb_error, Fault::Kind::short_transfer,
                                                             Fault::Kind::remove};
  // A fault matched here skips count_command, so a send that already fails is not counted toward
  // triggers.
  std::optional<Fault> fault = take_fault(image, stage, transfer_kinds, 0, changed);
  // A command that reaches the card counts for the faults waiting for it;
  // one armed for this send fails it before the card sees it.
  if (!fault && stage == UsbStage::send && size >= 2 && count_command(image, data[1], changed))
    fault = take_fault(image, stage, transfer_kinds, 0, changed);
  if (fault && fault->kind == Fault::Kind::usb_error) {
    transcript.line(std::string("usb ") + stage_name(stage) + " error -" + std::to_string(fault->value) +
                    " (injected)");
    return -fault->value;
  }
  // Pulls the token out: with_image moves the image and this link fails with -ENODEV from then on.
  if (fault && fault->kind == Fault::Kind::remove) {
    pull_out = true;
    drop_answer();
    return -ENODEV;
  }
  // Only a short_transfer fault can be left at this point, and it is passed on for the stage to
  // cut its byte count.
  const Fault* short_fault = fault ? &*fault : nullptr;
  switch (stage) {
    case UsbStage::send:
      return send(image, transcript, short_fault, data, size, changed);
    case UsbStage::status:
      return status(image, transcript, short_fault, data, size);
    case UsbStage::response:
      return response(image, transcript, short_fault, data, size);
    default:
      return atr(image, transcript, short_fault, data, size);
  }
}

void TokenLink::settle(const CardImage& image) {
  if (busy_held_ && !holds_commands(image)) busy_held_ = false;
  // Busy turns to ready only once its time has passed and neither a held nor an endless busy fault
  // still applies.
  if (state_ == State::busy && !busy_forever_ && !busy_held_ && Clock::now() >= ready_at_) state_ = State::ready;
}

// Returns to idle with no answer and no busy fault in effect.
void TokenLink::drop_answer() {
  answer_.Reset();
  state_ = State::idle;
  busy_forever_ = false;
  busy_held_ = false;
}

int TokenLink::send(CardImage& image, const Transcript& transcript, const Fault* short_fault, const uint8_t* data,
                    int size, bool& changed) {
  settle(image);
  if (state_ == State::busy) {
    transcript.line("! command sent while the previous one is still busy");
    return -EBUSY;
  }
  // An unread answer is discarded by the new command and the fact is logged.
  if (state_ == State::ready) transcript.line("! the previous answer was never read");
  drop_answer();
  if (short_fault) {
    // A short send returns the bytes that moved, never more than size; the card does not see the
    // command and the link stays idle.
    int moved = std::min(short_fault->value, size);
    transcript.line("usb send " + std::to_string(moved) + " of " + std::to_string(size) + " (injected)");
    return moved;
  }
  transcript.line("usb send " + std::to_string(size));
  // -2 matches no INS byte, which range from 0 to 255, so a one-byte command hits no reply fault
  // tied to a particular INS.
  int ins = size >= 2 ? data[1] : -2;
  CardAnswer answer;
  if (std::optional<Fault> scripted = take_fault(image, UsbStage::send, {Fault::Kind::reply}, ins, changed)) {
    transcript.line("> " + command_for_transcript(data, static_cast<size_t>(size)));
    transcript.line("* scripted answer");
    // A scripted reply replaces the card's processing, so the card does not change the image.
    answer.response = secret(scripted->reply.data(), scripted->reply.size());
    transcript.line("< " + to_hex(answer.response));
  } else {
    answer = card_.process(image, data, static_cast<size_t>(size), transcript);
    changed = changed || answer.image_changed;
  }
  answer_ = std::move(answer.response);
  state_ = State::busy;
  ready_at_ = Clock::now() + std::chrono::milliseconds(answer.busy_ms);
  // A busy fault stretches this answer. Example: an answer busy for 5 ms with a fault of 20 is
  // ready 25 ms after the send.
  if (std::optional<Fault> busy = take_fault(image, UsbStage::send, {Fault::Kind::busy}, 0, changed)) {
    if (busy->value == Fault::kHold) {
      transcript.line("* busy until the faults are cleared");
      busy_held_ = true;
    } else if (busy->value == Fault::kForever) {
      transcript.line("* busy for ever");
      busy_forever_ = true;
    } else {
      transcript.line("* busy " + std::to_string(busy->value) + " ms");
      ready_at_ += std::chrono::milliseconds(busy->value);
    }
  }
  return size;
}

int TokenLink::status(const CardImage& image, const Transcript& transcript, const Fault* short_fault, uint8_t* data,
                      int size) {
  settle(image);
  // The status byte needs at least one byte of buffer.
  if (size < 1) return -EOVERFLOW;
  bool busy = state_ == State::busy;
  data[0] = busy ? KX31_STATUS_BUSY : KX31_STATUS_READY;
  if (short_fault) {
    transcript.line("usb status short " + std::to_string(short_fault->value) + " (injected)");
    // A short fault of 0 returns 0 bytes, although data[0] was already written.
    return std::min(short_fault->value, 1);
  }
  transcript.line(busy ? "usb status busy" : "usb status ready");
  return 1;
}

int TokenLink::response(const CardImage& image, const Transcript& transcript, const Fault* short_fault, uint8_t* data,
                        int size) {
  settle(image);
  if (state_ == State::busy) {
    transcript.line("! answer read while the card is busy");
    return -EBUSY;
  }
  if (state_ == State::idle) {
    transcript.line("! answer read with none waiting");
    return -EPIPE;
  }
  // A buffer too small is refused and the answer is kept, so it can be read again with a larger
  // buffer.
  if (static_cast<size_t>(size) < answer_.Size()) {
    transcript.line("! answer of " + std::to_string(answer_.Size()) + " bytes read into " + std::to_string(size));
    return -EOVERFLOW;
  }
  int count = static_cast<int>(answer_.Size());
  if (short_fault) {
    // Example: a 10-byte answer with a short fault of 4 returns 4 bytes, and the other 6 are lost
    // when the answer is dropped below.
    count = std::min(short_fault->value, count);
    transcript.line("usb response " + std::to_string(count) + " of " + std::to_string(answer_.Size()) +
                    " (injected)");
  } else {
    transcript.line("usb response " + std::to_string(count));
  }
  std::memcpy(data, answer_.Data(), static_cast<size_t>(count));
  drop_answer();
  return count;
}

int TokenLink::atr(const CardImage& image, const Transcript& transcript, const Fault* short_fault, uint8_t* data,
                   int size) {
  // GET_ATR also resets the card and drops any pending answer, even while busy.
  card_.reset();
  drop_answer();
  // The ATR is cut to the buffer size and then to any short fault.
  int count = std::min(size, static_cast<int>(image.atr.size()));
  if (short_fault) count = std::min(count, short_fault->value);
  std::memcpy(data, image.atr.data(), static_cast<size_t>(count));
  transcript.line("usb atr " + std::to_string(count) + (short_fault ? " (injected)" : ""));
  transcript.line("* reset");
  return count;
}

}  // namespace vtoken
