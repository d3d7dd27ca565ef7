// Every code carried in IPC_PACKET_HEADER::ulCode: commands (requests),
// notifications and reply codes. Shared by the daemon and the module.
//
// A code's meaning depends on the receiver: 0x102 is CMD_INIT_PIN for a slot
// and NOTIFY_USER_PIN_INITIALIZED for the slot manager; 0x802 is
// CMD_WRITE_CACHE for a slot and NOTIFY_CERT_CREATED for the slot manager.
#pragma once

#include <cstdint>

// Commands accepted by a slot (target = slot id).
constexpr uint32_t CMD_LOCK_TOKEN = 0x001;
constexpr uint32_t CMD_UNLOCK_TOKEN = 0x002;
constexpr uint32_t CMD_GET_PROPERTY = 0x003;
constexpr uint32_t CMD_SET_PROPERTY = 0x004;
constexpr uint32_t CMD_GET_VERSION = 0x005;
constexpr uint32_t CMD_INIT_TOKEN_PRI = 0x006;
constexpr uint32_t CMD_VERIFY_PIN = 0x100;
constexpr uint32_t CMD_CHANGE_PIN = 0x101;
constexpr uint32_t CMD_INIT_PIN = 0x102;
constexpr uint32_t CMD_CHANGE_TO_PKI_APP = 0x200;
constexpr uint32_t CMD_OPEN_FILE = 0x201;
constexpr uint32_t CMD_READ = 0x202;
constexpr uint32_t CMD_WRITE = 0x203;
constexpr uint32_t CMD_GEN_KEY_PAIR = 0x300;
constexpr uint32_t CMD_WRITE_KEY = 0x301;
constexpr uint32_t CMD_READ_KEY = 0x302;
constexpr uint32_t CMD_ENCRYPT = 0x303;
constexpr uint32_t CMD_DECRYPT = 0x304;
constexpr uint32_t CMD_SIGN = 0x305;
constexpr uint32_t CMD_VERIFY = 0x306;
constexpr uint32_t CMD_GEN_RANDOM = 0x307;
constexpr uint32_t CMD_GET_SLOT_INFO = 0x402;
constexpr uint32_t CMD_DIRECT_COMMAND = 0x600;
constexpr uint32_t CMD_EXTRA_COMMAND = 0x601;
// Daemon-internal: ends the driver's device connection after a token removal.
// Only the daemon itself queues it; from a client it is an unknown command.
constexpr uint32_t CMD_UNLOAD_TOKEN = 0x709;
constexpr uint32_t CMD_READ_CACHE = 0x801;
constexpr uint32_t CMD_WRITE_CACHE = 0x802;

// Commands accepted by the slot manager (target 0).
constexpr uint32_t CMD_GET_SLOT_LIST = 0x400;
constexpr uint32_t CMD_GET_ENV_ROOT = 0x500;
constexpr uint32_t CMD_REGISTER_CLIENT = 0x501;

// Notifications. The payload starts with the 32-bit slot id the event concerns,
// except NOTIFY_DAEMON_SHUTDOWN, which has none. The daemon sends INSERTED,
// REMOVED and DAEMON_SHUTDOWN itself; the others come from a module process to
// the slot manager, which relays them to every other registered client.
constexpr uint32_t NOTIFY_USER_PIN_INITIALIZED = 0x102;
constexpr uint32_t NOTIFY_TOKEN_INSERTED = 0x700;
constexpr uint32_t NOTIFY_TOKEN_REMOVED = 0x701;
constexpr uint32_t NOTIFY_OBJECT_MODIFIED = 0x702;
constexpr uint32_t NOTIFY_OBJECT_CREATED = 0x703;
constexpr uint32_t NOTIFY_OBJECT_DELETED = 0x704;
constexpr uint32_t NOTIFY_TOKEN_INITIALIZED = 0x705;
constexpr uint32_t NOTIFY_SO_PIN_CHANGED = 0x706;
constexpr uint32_t NOTIFY_USER_PIN_CHANGED = 0x707;
constexpr uint32_t NOTIFY_IDLE_TIMEOUT_CHANGED = 0x708;
constexpr uint32_t NOTIFY_CERT_CREATED = 0x802;
constexpr uint32_t NOTIFY_CERT_DELETED = 0x803;
constexpr uint32_t NOTIFY_TOKEN_LABEL_CHANGED = 0x804;
constexpr uint32_t NOTIFY_DAEMON_SHUTDOWN = 0x805;
constexpr uint32_t NOTIFY_USER_PIN_LOCKED = 0x806;
constexpr uint32_t NOTIFY_SO_PIN_LOCKED = 0x807;

// True for the notifications the slot manager relays between clients.
constexpr bool IsRelayedNotification(uint32_t code) {
  return code == NOTIFY_USER_PIN_INITIALIZED ||
         (code >= NOTIFY_OBJECT_MODIFIED && code <= NOTIFY_IDLE_TIMEOUT_CHANGED) ||
         (code >= NOTIFY_CERT_CREATED && code <= NOTIFY_TOKEN_LABEL_CHANGED) ||
         code == NOTIFY_USER_PIN_LOCKED || code == NOTIFY_SO_PIN_LOCKED;
}

// Reply codes.
constexpr uint32_t CMDR_OK = 0;
constexpr uint32_t CMDR_HOST_MEMORY = 2;
constexpr uint32_t CMDR_GENERAL_ERROR = 5;
constexpr uint32_t CMDR_FUNCTION_FAILED = 6;
constexpr uint32_t CMDR_ARGUMENTS_BAD = 7;
constexpr uint32_t CMDR_NO_MEMORY = 8;
constexpr uint32_t CMDR_PIN_INCORRECT = 16;
constexpr uint32_t CMDR_PIN_INVALID = 17;
constexpr uint32_t CMDR_PIN_LEN_RANGE = 18;
constexpr uint32_t CMDR_PIN_LOCKED = 19;
constexpr uint32_t CMDR_DATA_LEN_RANGE = 52;
constexpr uint32_t CMDR_NOT_SUPPORTED = 112;
constexpr uint32_t CMDR_BUFFER_TOO_SMALL = 113;
constexpr uint32_t CMDR_UNKNOWN_COMMAND = 128;
constexpr uint32_t CMDR_BAD_LENGTH = 129;
constexpr uint32_t CMDR_DEVICE_REMOVED = 130;
constexpr uint32_t CMDR_TOKEN_NOT_PRESENT = 131;
constexpr uint32_t CMDR_TOKEN_NOT_RECOGNIZED = 132;
constexpr uint32_t CMDR_RANDOM_LENGTH = 133;
constexpr uint32_t CMDR_FILE_NOT_OPENED = 134;
constexpr uint32_t CMDR_DEVICE_MEMORY = 135;
constexpr uint32_t CMDR_TSP_ERROR = 0x7FFFFFFF;
