#include "tests/e2e/message_leaver.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/deadline.h"
#include "tests/support/thread_state.h"

namespace qvtest {

namespace {
// One packet's payload at most, as a client cuts its messages.
constexpr uint32_t kChunk = PIPE_BUF - IPC_HEADER_SIZE;
// The receiver key the first packets name: far above the keys a module
// process numbers its requests with, from 1 up.
constexpr uint32_t kStrayKey = 0x7FFF0000;
// Fresh client ids start here: above every pid the system gives.
constexpr uint32_t kFreshIdBase = 0x70000000;
}  // namespace

struct MessageLeaver::Writer::Board {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> left{0};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "atomics in shared memory");

std::vector<uint8_t> FirstPacketOf(uint32_t client, uint32_t receiver, uint32_t announced, uint32_t code) {
  IPC_PACKET_HEADER head = PacketHeader(client, receiver, code, announced, 0, std::min(announced, kChunk));
  head.ulSourceId = kStrayKey;
  std::vector<uint8_t> packet(IPC_HEADER_SIZE + head.ulDataLen);
  std::memcpy(packet.data(), &head, IPC_HEADER_SIZE);
  for (size_t i = IPC_HEADER_SIZE; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 31);
  return packet;
}

uint32_t AnnouncedSize(std::mt19937& random) {
  if (random() % 4 == 0) return IPC_MAX_MESSAGE_LEN;
  const uint32_t low = 1u << (12 + random() % 14);  // from [4, 8) KiB to [32, 64) MiB
  return low + static_cast<uint32_t>(random() % low);
}

RawIpcClient& MessageLeaver::Writer::Own() {
  if (!own_) own_ = std::make_unique<RawIpcClient>(static_cast<uint32_t>(getpid()));
  return *own_;
}

uint32_t MessageLeaver::Writer::OwnId() { return Own().Id(); }

uint32_t MessageLeaver::Writer::FreshId(bool bReadFifo) {
  const uint32_t id = kFreshIdBase | (static_cast<uint32_t>(getpid()) & 0xFFF) << 16 | (freshCount_++ & 0xFFFF);
  if (!bReadFifo) return id;
  fresh_.push_back(std::make_unique<RawIpcClient>(id));
  if (fresh_.size() > kKeptFreshIds) fresh_.pop_front();
  return id;
}

bool MessageLeaver::Writer::Leave(uint32_t client, uint32_t receiver, uint32_t announced) {
  const std::vector<uint8_t> packet = FirstPacketOf(client, receiver, announced);
  RawIpcClient& own = Own();
  if (!own.SendRaw(packet.data(), packet.size()) || !own.WaitUntilDaemonFifoEmpty()) return false;
  // What the daemon answers at once (a receiver that takes no such
  // message) is read, as a client reads its FIFO.
  IPC_PACKET_HEADER head;
  std::vector<uint8_t> payload;
  while (own.RecvPacket(&head, &payload, std::chrono::milliseconds(0))) {
  }
  ++board_.left;
  return true;
}

bool MessageLeaver::Writer::Stopping() const { return board_.stop; }

void MessageLeaver::Writer::Pause(uint32_t ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Stopping() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

MessageLeaver::MessageLeaver(const std::function<int(Writer&)>& body) {
  Writer::Board& board = board_.Get();
  process_ = std::make_unique<ChildProcess>([&body, &board] {
    Writer writer(board);
    return body(writer);
  });
}

MessageLeaver::~MessageLeaver() { Stop(); }

bool MessageLeaver::AwaitLeft(uint32_t count) {
  return WaitUntil([&] { return Left() >= count || process_->Ended(); }, kWorkDeadline) && Left() >= count;
}

uint32_t MessageLeaver::Left() { return board_.Get().left; }

int MessageLeaver::Stop() {
  board_.Get().stop = true;
  return process_->Wait();
}

}  // namespace qvtest
