#pragma once
// Messages split into chunks by their producer, put together again for one
// topic consumer: bounded in count and bytes, incomplete ones given back to the
// broker or dropped after a while. Strand only; the broker is reached through
// the sink.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <spdlog/logger.h>

#include "pulsar/ack_tracker.hpp"
#include "pulsar/message_parser.hpp"

namespace tarvex::pulsar {

// What the assembler asks of the broker.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Acknowledges entries; with a reason, as discarded for it.
  virtual void AckEntries(const std::vector<EntryKey>& keys,
                          std::optional<proto::CommandAck::ValidationError> why) = 0;
  virtual void Redeliver(const std::vector<EntryKey>& keys) = 0;
};

struct ChunkLimits {
  uint32_t max_pending_messages = 10;
  std::size_t max_pending_bytes = 64u << 20;
  // Beyond either bound the oldest incomplete message is acknowledged and
  // dropped instead of given back for redelivery.
  bool ack_oldest_on_full = false;
  std::chrono::milliseconds expiry{60000};
};

// A chunked message put together: its message and the entries of its chunks
// in order (the last one names it).
struct AssembledMessage {
  EntryMessage message;
  std::vector<EntryKey> entries;
  uint32_t redelivery_count = 0;
};

class ChunkAssembler {
 public:
  ChunkAssembler(ChunkLimits limits, std::shared_ptr<spdlog::logger> log, std::string topic);

  // One chunk (parsed.chunk set, its raw piece in parsed.messages): the
  // message once its last chunk is in and it reads as one message.
  std::optional<AssembledMessage> Add(const proto::CommandMessage& msg, std::string_view metadata,
                                      ParsedEntry& parsed, ChunkSink& sink);
  // Chunks whose first chunk is missing go back behind it; incomplete
  // messages older than the expiry are given back, or dropped once they came
  // back too often.
  void Sweep(std::chrono::steady_clock::time_point now, ChunkSink& sink);
  // Anything left for Sweep to do.
  bool pending() const { return !chunked_.empty() || !orphans_.empty(); }
  // A session ended: the broker gives back whatever it held unacknowledged,
  // chunks included, so nothing half put together is kept.
  void Clear();

  std::size_t pending_messages() const { return chunked_.size(); }
  std::size_t pending_bytes() const { return bytes_; }

 private:
  struct Chunked {
    std::string metadata;  // of its first chunk: compression, sizes, properties
    int32_t num_chunks = 0;
    int64_t total_size = 0;
    std::string body;
    std::vector<EntryKey> entries;  // of the chunks so far, in chunk order
    std::chrono::steady_clock::time_point started;
    uint32_t redelivery_count = 0;
  };

  void Drop(const std::string& uuid, bool acknowledge, const std::string& why, ChunkSink& sink);

  const ChunkLimits limits_;
  std::shared_ptr<spdlog::logger> log_;
  const std::string topic_;
  std::unordered_map<std::string, Chunked> chunked_;  // by uuid
  std::size_t bytes_ = 0;
  std::vector<EntryKey> orphans_;  // chunks whose first chunk is missing: given back at the next sweep
};

}  // namespace tarvex::pulsar
