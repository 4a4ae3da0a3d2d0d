// Helpers of the message tests: a MessageInfo with every slot set (built
// straight on the codec, so it reaches every message type, the ones no
// accessor can write included), a deep comparison of two MessageInfos slot by
// slot, and bytes written as hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/NANOCodec.h"
#include "platform/foundation/Value.h"

namespace tessera::measurement::messagetest {

// A new MessageInfo of schema with every slot set: distinct values per slot
// (seed varies them), repeated fields with items items each (in an order a
// comparison can check), sub-messages filled the same way down to depth
// levels (a recursive field stays empty below that). Free with NANOFree.
MessageInfo* fullMessage(const NANOMessageSchema& schema, int depth = 2, int items = 3, uint64_t seed = 1);

// An empty string when a and b hold the same slots (values, item order,
// sub-messages, recursively), else where they first differ.
std::string differences(const NANOMessageSchema& schema, const MessageInfo* a, const MessageInfo* b);

std::string hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> unhex(const std::string& text);
foundation::Value dataOf(const std::string& hexText);
std::string hexOf(const foundation::Value& data);

}  // namespace tessera::measurement::messagetest
