#pragma once
// Turns the metadata and payload of one delivered entry into the messages it
// holds: one for a plain entry, several for a batch (after decompression).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "pulsar_api.pb.h"

namespace tarvex::pulsar {

struct EntryMessage {
  std::string payload;
  int32_t batch_index = -1;  // -1 for an entry that is not a batch
  std::vector<std::pair<std::string, std::string>> properties;
};

struct ParsedEntry {
  // Set when the entry cannot be used; `validation` is the reason to report
  // with the acknowledgement that discards it.
  Error error;
  ::pulsar::proto::CommandAck::ValidationError validation = ::pulsar::proto::CommandAck::BatchDeSerializeError;
  bool is_batch = false;
  int32_t batch_size = 0;              // messages in the batch (1 for a plain entry)
  std::vector<EntryMessage> messages;  // in batch order; compacted-out ones left out
};

// `ack_set` is the broker's bit set of batch indexes still unacknowledged (empty:
// all of them); messages whose bit is clear are skipped.
ParsedEntry ParseEntry(std::string_view metadata, std::string_view payload,
                       const google::protobuf::RepeatedField<int64_t>* ack_set = nullptr);

}  // namespace tarvex::pulsar
