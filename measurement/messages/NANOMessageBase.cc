/*
 * Ties a message object to the codec through the one MessageInfo it owns. An init method fills the
 * record, protoBuffer encodes it, and the destructor frees it with the same schema. A null record
 * means uninitialised: encoding then gives a null value and destruction frees nothing. The init
 * methods don't free an earlier record, so each object is initialised once.
 */
#include "measurement/messages/NANOMessageBase.h"

#include <cstdlib>
#include <utility>

#include "measurement/messages/NANOCodec.h"

namespace tessera::measurement {

bool NANOInitWithSchema(const NANOMessageSchema& schema, MessageInfo* info) { return NANOInit(schema, info); }

bool NANODeallocFieldWithSchema(const NANOMessageSchema& schema, MessageInfo* info, int32_t slot) {
  return NANODeallocField(schema, info, slot);
}

bool NANOCopyWithSchema(const NANOMessageSchema& schema, MessageInfo** destination, const MessageInfo* source) {
  return NANOCopy(schema, destination, source);
}

NANOMessageBase::~NANOMessageBase() {
  if (info_ != nullptr) NANOFree(schema_, info_);
  info_ = nullptr;
}

bool NANOMessageBase::initWithMessageInfo(const MessageInfo* info) {
  if (info == nullptr) {
    info_ = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
    if (info_ != nullptr && NANOInit(schema_, info_)) return true;
    NANOFree(schema_, info_);
    info_ = nullptr;
    return false;
  }
  // Another message's MessageInfo is refused: the name constant is the type.
  if (info->name != schema_.name) return false;
  return NANOCopy(schema_, &info_, info);
}

bool NANOMessageBase::initWithBuffer(const foundation::Value& data) {
  if (!data.isNull() && !data.isData()) return false;
  auto* decoded = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  if (decoded == nullptr) return false;
  // Decoding fills a local record, so a failure frees the partial result and leaves info_ as it
  // was.
  bool ok = NANOInit(schema_, decoded);
  if (ok) {
    const foundation::Value::Data& bytes = data.asData();
    ok = NANODecode(schema_, bytes.data(), bytes.size(), decoded);
  }
  if (!ok) {
    NANOFree(schema_, decoded);
    return false;
  }
  // The decoded record is the object's own: nothing else ever saw it, so it
  // is taken over rather than copied once more.
  info_ = decoded;
  return true;
}

foundation::Value NANOMessageBase::protoBuffer() const {
  if (info_ == nullptr) return foundation::Value();
  std::vector<uint8_t> bytes;
  // Only a negative result is a failure; zero bytes written is an empty message and gives empty
  // data, not null.
  if (NANOEncode(schema_, info_, &bytes) < 0) return foundation::Value();
  return foundation::Value(std::move(bytes));
}

}  // namespace tessera::measurement
