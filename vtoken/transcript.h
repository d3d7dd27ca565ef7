// A token's transcript: one line per USB transfer, command, answer and
// protocol violation, appended to "NAME.transcript" beside the image while the
// image is locked, so lines of several processes never interleave. Secrets
// stay out of it: PIN blocks, the results of private-key operations and the
// deciphered key records are described, never shown.
//
// Line forms:  "usb <stage> <detail>"   a USB transfer
//              "> <hex>"                a command as received
//              "< <hex>"                the card's answer
//              "= <text>"               what a secure-messaging record held
//              "! <text>"               a protocol violation
//              "* <text>"               an event (reset, fault, removal)
#pragma once

#include <string>

namespace vtoken {

class Transcript {
 public:
  Transcript(std::string path, bool enabled) : path_(std::move(path)), enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  void line(const std::string& text) const;

 private:
  std::string path_;
  bool enabled_;
};

}  // namespace vtoken
