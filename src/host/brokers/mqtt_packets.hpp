#pragma once
// The MQTT 3.1.1 packets the client speaks: encoders that append a whole
// packet to a write buffer, and a parser that takes one whole packet off the
// front of what was read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvex::host::mqtt {

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kSubscribe = 8,
  kSuback = 9,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the four-byte encoding can carry.
constexpr std::size_t kMaxRemainingLength = 268'435'455;

struct ConnectFields {
  std::string_view username;  // sent only when not empty
  std::string_view password;  // sent only with a user name
  uint16_t keepAliveSeconds = 60;
};

// Protocol level 4, an empty client id (the broker assigns one), clean session.
void AppendConnect(std::string& out, const ConnectFields& f);
// Not retained, never a duplicate; id only at QoS 1.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload, int qos, uint16_t id);
void AppendPuback(std::string& out, uint16_t id);
void AppendSubscribe(std::string& out, uint16_t id, std::string_view filter, int qos);
void AppendPingreq(std::string& out);
void AppendDisconnect(std::string& out);

// Whether topic and payload fit one packet.
bool PublishFits(std::string_view topic, std::string_view payload);

struct Packet {
  PacketType type;
  uint8_t flags;          // the low four bits of the first byte
  std::string_view body;  // the variable header and payload
};

struct ParseResult {
  std::size_t used = 0;  // 0: not a whole packet yet
  Packet packet{};
};

// The first packet of [data, data + size): used is 0 when it has not all come
// yet; an error when the bytes cannot be MQTT (a bad length).
Result<ParseResult> ParsePacket(const char* data, std::size_t size);

// The parts of an incoming packet's body.
struct Publish {
  std::string_view topic;
  std::string_view payload;
  int qos = 0;
  uint16_t id = 0;  // QoS 1 and 2 only
};
Result<Publish> ParsePublish(const Packet& p);
// The packet id at the start of a PUBACK or SUBACK body.
Result<uint16_t> PacketId(const Packet& p);
// The CONNACK's return code (0: accepted), or an error for a malformed one.
Result<uint8_t> ConnackCode(const Packet& p);
// What a CONNACK's refusal code means.
std::string ConnackRefusal(uint8_t code);

}  // namespace tarvex::host::mqtt
