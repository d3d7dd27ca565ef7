// vtoken: creates, lists, shows, inserts and removes virtual KX31 tokens, and
// sets their behaviour and faults for tests. See usage() or `vtoken help`.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "vtoken/provisioning.h"
#include "vtoken/token_directory.h"

namespace {

using namespace vtoken;

const char kUsage[] = R"(Usage: vtoken [--dir DIR] COMMAND [ARGUMENTS]

Virtual KX31 tokens on the virtual USB bus of the vtoken libusb (the
libusb-0.1.so.4 in the build's vtoken/libusb directory: put that directory
on LD_LIBRARY_PATH and the token driver and the slot-monitor plug-in see the
tokens). A token is the file DIR/NAME.vtoken; adding such a file inserts a
token, removing it removes the token. A removed token waits, with its
contents, in DIR/removed/. DIR is --dir or else $QV_VTOKEN_DIR.

Commands:
  create NAME OPTIONS   make a token and insert it
  list                  every token: name, state, bus:device, label
  show NAME             identity, files, PIN tries, keys, settings and faults
  insert NAME           put a removed token back (it gets a new device number)
  remove NAME           pull a token out; it keeps its contents
  set NAME OPTIONS      change how a token behaves (options of set, below)
  fault NAME FAULT...   arm faults (below); "fault NAME --clear" disarms all
  transcript NAME       print the token's transcript; --clear empties it
  help                  this text

Options of create:
  --user-pin PIN        the user PIN (required; "-" reads a line from stdin)
  --so-pin PIN          the SO PIN (required; "-" reads a line from stdin)
  --key-file PATH       the secure-messaging key-maintenance key: a file of
                        32 hex digits, as the driver's conf/tsp_kx31.key
  --root DIR            the same, from DIR/conf/tsp_kx31.key
  --key HEX             the same, given directly (other users see it in ps)
                        One of --key-file, --root and --key is required.
  --label TEXT          token label, at most 32 bytes (default: NAME)
  --user-tries N        user PIN tries, 1 to 15 (default 10)
  --so-tries N          SO PIN tries, 1 to 15 (default 10)
  --public-size BYTES   size of the public data file A001, 1 to 65535
                        (default 16384, or the size of --public-data)
  --private-size BYTES  the same for the private data file A002
  --public-data FILE    initial contents of A001
  --private-data FILE   initial contents of A002
  --serial HEX          the 8-byte serial number (default: random)
  --bus N               USB bus number, 1 to 999 (default 1)
  --removed             create the token outside the bus
  and every option of set.

Options of set:
  --access permissive|strict
                        strict: the private data file and the key operations
                        need the user PIN verified, writing the user PIN
                        needs the SO PIN (default permissive: no conditions)
  --busy MS             busy time of an ordinary command (default 0)
  --pso-busy MS         busy time of a private-key operation (default 5)
  --generate-busy MS    busy time of key-pair generation (default 50)
  --get-response on|off answer 61xx to every command that returns data, so
                        the data come by GET RESPONSE (default off)
  --select-fci on|off   SELECT of a file answers file control information
                        ending in the size, not the bare size (default off)
  --transcript on|off   log every exchange to DIR/NAME.transcript (default off)
  --oem-id HEX|none     the 4-byte OEM id; none: an older card OS that does
                        not know the command (default 4B583331)
  --atr HEX             the ATR the token answers (default: the KX31 ATR)
  --vendor-id HEX       USB vendor id (default: the KX31's)
  --product-id HEX      USB product id (default: the KX31's, 0802)
  --key-slots N         number of RSA key slots, 0 to 9 (default 9)
  --generation-exponent HEX
                        public exponent of keys generated on the card
                        (default 010001)

Faults, each used up after COUNT matching events (default 1; "always": never):
  error:STAGE:ERRNO[:COUNT]  the transfer fails with -ERRNO (6 is the
                             transient error the driver retries)
  short:STAGE:BYTES[:COUNT]  the transfer moves only BYTES bytes
  busy:MS|forever[:COUNT]    the next command stays busy MS ms longer
  busy:hold                  the next command stays busy until the faults
                             are cleared ("fault NAME --clear")
  reply:INS|*:HEX[:COUNT]    the next command with that INS is answered HEX
                             (data and status word) and not processed
  remove:STAGE               the token is pulled out at that transfer
  STAGE: open (usb_open), send, status, response, atr, or any transfer.
An error, remove, busy or reply fault ending in @INS#K waits for the K-th
command with that INS (hex) sent to the card from now, e.g. remove:send@D6#3 pulls
the token out as the third UPDATE BINARY is sent (the card never runs it),
remove:status@D6#3 after the card ran it (its answer is lost), busy:hold@D6#3
holds the third one, run, until the faults are cleared, reply:D6:6F00@D6#3
answers the third one in the card's place. Its STAGE is send, status or
response.

Secrets stay out of show, list and the transcript: PIN blocks, private
exponents and the key-maintenance key are never printed.

Exit status: 0 on success, 1 on failure, 2 on a usage error.
)";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool has(const std::string& name) const { return options.count(name) != 0; }
  const std::string* get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }
};

const std::set<std::string> kSettingOptions = {
    "access",   "busy",   "pso-busy",  "generate-busy", "get-response", "select-fci",         "transcript",
    "oem-id",   "atr",    "vendor-id", "product-id",    "key-slots",    "generation-exponent"};
const std::set<std::string> kCreateOptions = {
    "user-pin",  "so-pin",      "key-file",     "root",        "key",         "label",  "user-tries",
    "so-tries", "public-size", "private-size", "public-data", "private-data", "serial", "bus"};
const std::set<std::string> kFlags = {"removed", "clear"};

Arguments parse(int argc, char** argv, int first, const std::set<std::string>& allowed) {
  Arguments args;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      args.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2), value;
    size_t equals = name.find('=');
    bool inline_value = equals != std::string::npos;
    if (inline_value) {
      value = name.substr(equals + 1);
      name.erase(equals);
    }
    if (!allowed.count(name)) throw UsageError("unknown option --" + name);
    if (kFlags.count(name)) {
      if (inline_value) throw UsageError("--" + name + " takes no value");
    } else if (!inline_value) {
      if (i + 1 >= argc) throw UsageError("--" + name + " needs a value");
      value = argv[++i];
    }
    args.options[name] = value;
  }
  return args;
}

long number(const std::string& text, long low, long high, const std::string& what) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || value < low || value > high)
    throw UsageError(what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high));
  return value;
}

bool on_off(const std::string& text, const std::string& what) {
  if (text == "on") return true;
  if (text == "off") return false;
  throw UsageError(what + " is on or off");
}

Bytes hex(const std::string& text, const std::string& what) {
  try {
    return from_hex(text);
  } catch (const std::invalid_argument& e) {
    throw UsageError(what + ": " + e.what());
  }
}

uint16_t hex16(const std::string& text, const std::string& what) {
  Bytes b = hex(text, what);
  if (b.size() != 2) throw UsageError(what + " is 4 hex digits");
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

WipedBuffer secret_argument(const std::string& value) {
  if (value != "-") return secret(value);
  // One line of standard input, never held in a plain string.
  WipedBuffer line;
  char c = 0;
  bool any = false;
  while (std::cin.get(c)) {
    any = true;
    if (c == '\n') break;
    append(line, reinterpret_cast<const uint8_t*>(&c), 1);
  }
  if (!any) throw UsageError("no PIN on standard input");
  return line;
}

Bytes read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TokenError("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void apply_settings(CardImage& image, const Arguments& args) {
  CardSettings& s = image.settings;
  if (auto v = args.get("access")) {
    if (*v != "permissive" && *v != "strict") throw UsageError("--access is permissive or strict");
    s.access = *v == "strict" ? AccessProfile::strict : AccessProfile::permissive;
  }
  if (auto v = args.get("busy")) s.busy_ms = static_cast<uint32_t>(number(*v, 0, 3600000, "--busy"));
  if (auto v = args.get("pso-busy")) s.pso_busy_ms = static_cast<uint32_t>(number(*v, 0, 3600000, "--pso-busy"));
  if (auto v = args.get("generate-busy"))
    s.generate_busy_ms = static_cast<uint32_t>(number(*v, 0, 3600000, "--generate-busy"));
  if (auto v = args.get("get-response")) s.get_response_for_data = on_off(*v, "--get-response");
  if (auto v = args.get("select-fci")) s.select_fci = on_off(*v, "--select-fci");
  if (auto v = args.get("transcript")) s.transcript = on_off(*v, "--transcript");
  if (auto v = args.get("oem-id")) {
    image.has_oem_id = *v != "none";
    if (image.has_oem_id) {
      Bytes id = hex(*v, "--oem-id");
      if (id.size() != 4) throw UsageError("--oem-id is 8 hex digits or none");
      std::copy(id.begin(), id.end(), image.oem_id.begin());
    }
  }
  if (auto v = args.get("atr")) {
    image.atr = hex(*v, "--atr");
    if (image.atr.empty() || image.atr.size() > 255) throw UsageError("--atr holds 1 to 255 bytes");
  }
  if (auto v = args.get("vendor-id")) image.usb.vendor_id = hex16(*v, "--vendor-id");
  if (auto v = args.get("product-id")) image.usb.product_id = hex16(*v, "--product-id");
  if (auto v = args.get("key-slots")) {
    size_t slots = static_cast<size_t>(number(*v, 0, static_cast<long>(kMaxKeySlots), "--key-slots"));
    image.keys.resize(slots);
  }
  if (auto v = args.get("generation-exponent")) {
    Bytes e = hex(*v, "--generation-exponent");
    if (e.empty() || e.size() > 4 || e[0] == 0 || !(e.back() & 1))
      throw UsageError("--generation-exponent is an odd number of 1 to 4 bytes");
    s.generation_exponent = e;
  }
}

std::string name_argument(const Arguments& args, size_t count = 1) {
  if (args.positional.size() != count) throw UsageError("give the token's name");
  if (!valid_token_name(args.positional[0]))
    throw UsageError("'" + args.positional[0] + "' is not a token name (letters, digits, '.', '_', '-')");
  return args.positional[0];
}

int create(TokenDirectory& dir, const Arguments& args) {
  std::string name = name_argument(args);
  TokenSetup setup;
  if (!args.has("user-pin") || !args.has("so-pin")) throw UsageError("create needs --user-pin and --so-pin");
  int key_sources = args.has("key-file") + args.has("root") + args.has("key");
  if (key_sources != 1) throw UsageError("create needs exactly one of --key-file, --root and --key");
  if (auto v = args.get("key-file")) setup.key_maintain = read_key_maintain(*v);
  if (auto v = args.get("root")) setup.key_maintain = read_key_maintain(*v + "/" + kKeyFileUnderRoot);
  if (auto v = args.get("key")) setup.key_maintain = parse_key_maintain(*v);
  setup.user_pin = secret_argument(*args.get("user-pin"));
  setup.so_pin = secret_argument(*args.get("so-pin"));
  setup.label = args.has("label") ? *args.get("label") : name;
  if (auto v = args.get("user-tries")) setup.user_tries = static_cast<uint8_t>(number(*v, 1, 15, "--user-tries"));
  if (auto v = args.get("so-tries")) setup.so_tries = static_cast<uint8_t>(number(*v, 1, 15, "--so-tries"));
  if (auto v = args.get("public-data")) setup.public_size = (setup.public_data = read_file(*v)).size();
  if (auto v = args.get("private-data")) setup.private_size = (setup.private_data = read_file(*v)).size();
  if (auto v = args.get("public-size")) setup.public_size = static_cast<size_t>(number(*v, 1, 65535, "--public-size"));
  if (auto v = args.get("private-size"))
    setup.private_size = static_cast<size_t>(number(*v, 1, 65535, "--private-size"));
  if (auto v = args.get("serial")) {
    Bytes serial = hex(*v, "--serial");
    if (serial.size() != 8) throw UsageError("--serial is 16 hex digits");
    setup.serial.emplace();
    std::copy(serial.begin(), serial.end(), setup.serial->begin());
  }
  if (auto v = args.get("bus")) setup.bus = static_cast<uint16_t>(number(*v, 1, 999, "--bus"));
  CardImage image = provision(setup);
  apply_settings(image, args);
  dir.create(name, image, !args.has("removed"));
  return 0;
}

std::string label_of(const CardImage& image) {
  const ElementaryFile* file = image.find_file(kFidLabel);
  if (!file) return "";
  std::string label(file->data.begin(), file->data.end());
  label.erase(std::min(label.find('\0'), label.size()));
  return label;
}

std::string address_of(const UsbIdentity& usb) {
  char text[16];
  std::snprintf(text, sizeof text, "%03u:%03u", usb.bus, usb.address);
  return usb.address ? text : "-";
}

int list(TokenDirectory& dir) {
  std::printf("%-20s %-9s %-8s %s\n", "NAME", "STATE", "BUS:DEV", "LABEL");
  for (const TokenListing& token : dir.list()) {
    std::string label;
    try {
      label = "\"" + label_of(dir.read(token.name)) + "\"";
    } catch (const TokenError&) {
      label = "(unreadable)";
    }
    std::printf("%-20s %-9s %-8s %s\n", token.name.c_str(), token.inserted ? "inserted" : "removed",
                token.inserted ? address_of(token.usb).c_str() : "-", label.c_str());
  }
  return 0;
}

std::string pin_line(const PinState& pin) {
  std::string text = std::to_string(pin.tries_left) + " of " + std::to_string(pin.max_tries) + " tries left";
  return pin.tries_left ? text : text + " (blocked)";
}

int show(TokenDirectory& dir, const Arguments& args) {
  std::string name = name_argument(args);
  CardImage image = dir.read(name);
  bool inserted = false;
  for (const auto& t : dir.list())
    if (t.name == name) inserted = t.inserted;
  char ids[32];
  std::snprintf(ids, sizeof ids, "%04x:%04x", image.usb.vendor_id, image.usb.product_id);
  std::ostringstream out;
  out << "name:         " << name << (inserted ? " (inserted)" : " (removed)") << "\n"
      << "usb:          " << (inserted ? "bus:device " + address_of(image.usb) + ", " : "") << "id " << ids << "\n"
      << "serial:       " << to_hex(image.serial.data(), image.serial.size()) << "\n"
      << "atr:          " << to_hex(image.atr) << "\n"
      << "oem id:       " << (image.has_oem_id ? to_hex(image.oem_id.data(), 4) : "none") << "\n"
      << "label:        \"" << label_of(image) << "\"\n"
      << "files:       ";
  for (const auto& file : image.files) {
    char fid[8];
    std::snprintf(fid, sizeof fid, "%04X", file.fid);
    out << " " << fid << " (" << file.data.size() << " bytes)";
  }
  out << "\n";
  if (const ElementaryFile* counters = image.find_file(kFidPinCounters); counters && counters->data.size() == 4)
    out << "A005 holds:   SO " << +counters->data[1] << " of " << +counters->data[0] << ", user "
        << +counters->data[3] << " of " << +counters->data[2] << "\n";
  out << "user PIN:     " << pin_line(image.user_pin) << "\n"
      << "SO PIN:       " << pin_line(image.so_pin) << "\n";
  for (size_t i = 0; i < image.keys.size(); ++i) {
    const KeySlot& key = image.keys[i];
    if (!key.has_public() && !key.has_private()) continue;
    out << "key " << i + 1 << ":        ";
    if (key.has_public())
      out << key.modulus.size() * 8 << "-bit public key, exponent " << to_hex(key.public_exponent);
    if (key.has_private()) out << (key.has_public() ? ", " : "") << "private part";
    out << "\n";
  }
  const CardSettings& s = image.settings;
  out << "key slots:    " << image.keys.size() << "\n"
      << "access:       " << (s.access == AccessProfile::strict ? "strict" : "permissive") << "\n"
      << "busy:         " << s.busy_ms << " ms, private-key operation " << s.pso_busy_ms << " ms, generation "
      << s.generate_busy_ms << " ms\n"
      << "get-response: " << (s.get_response_for_data ? "on" : "off") << "\n"
      << "select-fci:   " << (s.select_fci ? "on" : "off") << "\n"
      << "transcript:   " << (s.transcript ? "on" : "off") << "\n"
      << "generation:   exponent " << to_hex(s.generation_exponent) << "\n"
      << "faults:      ";
  if (image.faults.empty()) out << " none";
  for (const auto& fault : image.faults) out << " " << describe(fault);
  out << "\n";
  std::cout << out.str();
  return 0;
}

int fault(TokenDirectory& dir, const Arguments& args) {
  if (args.positional.empty()) throw UsageError("give the token's name");
  std::string name = args.positional[0];
  std::vector<Fault> faults;
  for (size_t i = 1; i < args.positional.size(); ++i) {
    try {
      faults.push_back(parse_fault(args.positional[i]));
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  if (faults.empty() == !args.has("clear")) throw UsageError("give faults to arm, or --clear");
  dir.update(name, [&](CardImage& image) {
    if (args.has("clear"))
      image.faults.clear();
    else
      image.faults.insert(image.faults.end(), faults.begin(), faults.end());
  });
  return 0;
}

int transcript(TokenDirectory& dir, const Arguments& args) {
  std::string name = name_argument(args);
  std::string path = dir.transcript_path(name);
  if (args.has("clear")) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) throw TokenError("cannot empty " + path);
    return 0;
  }
  std::ifstream file(path);
  std::cout << file.rdbuf();
  return 0;
}

int run(int argc, char** argv) {
  int i = 1;
  std::string dir_path;
  if (i < argc && std::string(argv[i]).rfind("--dir", 0) == 0) {
    std::string arg = argv[i++];
    if (arg.size() > 5 && arg[5] == '=')
      dir_path = arg.substr(6);
    else if (arg.size() == 5 && i < argc)
      dir_path = argv[i++];
    else
      throw UsageError("--dir needs a directory");
  }
  if (i >= argc) throw UsageError("give a command");
  std::string command = argv[i++];
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (dir_path.empty()) {
    std::optional<TokenDirectory> from_env = TokenDirectory::from_environment();
    if (!from_env) throw UsageError("give --dir or set QV_VTOKEN_DIR");
    dir_path = from_env->path();
  }
  TokenDirectory dir(dir_path);
  std::set<std::string> settings = kSettingOptions;
  if (command == "create") {
    std::set<std::string> allowed = kCreateOptions;
    allowed.insert(settings.begin(), settings.end());
    allowed.insert("removed");
    return create(dir, parse(argc, argv, i, allowed));
  }
  if (command == "set") {
    Arguments args = parse(argc, argv, i, settings);
    std::string name = name_argument(args);
    if (args.options.empty()) throw UsageError("set needs at least one option");
    dir.update(name, [&](CardImage& image) { apply_settings(image, args); });
    return 0;
  }
  if (command == "list") {
    if (!parse(argc, argv, i, {}).positional.empty()) throw UsageError("list takes no arguments");
    return list(dir);
  }
  if (command == "show") return show(dir, parse(argc, argv, i, {}));
  if (command == "insert") {
    dir.insert(name_argument(parse(argc, argv, i, {})));
    return 0;
  }
  if (command == "remove") {
    dir.remove(name_argument(parse(argc, argv, i, {})));
    return 0;
  }
  if (command == "fault") return fault(dir, parse(argc, argv, i, {"clear"}));
  if (command == "transcript") return transcript(dir, parse(argc, argv, i, {"clear"}));
  throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vtoken: %s\nTry 'vtoken help'.\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vtoken: %s\n", e.what());
    return 1;
  }
}
