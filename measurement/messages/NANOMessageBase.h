// NANOMessageBase: a measurement or experiment message as an object. Each of
// the 29 messages has a class (APMPBMessages.h: APMPBEvent,
// APMPBMeasurementBundle, ...) that owns exactly one MessageInfo and connects
// it to the codec: a class makes an empty message, decodes one from bytes and
// encodes it to bytes. Fields are read and written only through the slot
// accessors (NANOAccessors.h), with the slot numbers of the message's
// catalogue.
//
//   auto event = APMPBEvent::createWithMessageInfo(nullptr);   // empty
//   NANOSetString(event.get(), 1, "purchase");
//   foundation::Value bytes = event->protoBuffer();             // data or null
//   auto back = APMPBEvent::createWithBuffer(bytes);            // nullptr: undecodable
//
// Objects never share a MessageInfo: making one from a MessageInfo, from
// bytes, or from another object's contents always copies, unless the
// MessageInfo is handed over whole (adoptMessageInfo). Owners are not
// copyable.
//
// Thread-safety: a message object is used by one thread (queue) at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "measurement/messages/NANOMessageInfo.h"
#include "platform/foundation/Value.h"

namespace tessera::measurement {

// The three functions the runtime needs of a message type.
using NANOInitFn = bool (*)(MessageInfo* info);
using NANODeallocFieldFn = bool (*)(MessageInfo* info, int32_t slot);
using NANOCopyFn = bool (*)(MessageInfo** destination, const MessageInfo* source);

class NANOMessageBase {
 public:
  virtual ~NANOMessageBase();
  NANOMessageBase(const NANOMessageBase&) = delete;
  NANOMessageBase& operator=(const NANOMessageBase&) = delete;

  // The message name ("SdkResponse"), the constant held in its MessageInfo.
  const char* messageID() const { return schema_.name; }
  // The object's own MessageInfo, not a copy: the runtime edits the message
  // through it.
  MessageInfo* messageInfo() const { return info_; }
  const NANOMessageSchema& schema() const { return schema_; }

  // The message's init, free-slot and copy functions.
  virtual NANOInitFn initMessageInfoFn() const = 0;
  virtual NANODeallocFieldFn deallocMessageFieldFn() const = 0;
  virtual NANOCopyFn copyMessageInfoFn() const = 0;

  // Gives the object's MessageInfo up to the caller, who then owns it (free
  // it with NANOFree and this message's schema, or hand it to a message
  // that takes it); the object is left uninitialised. nullptr when it has
  // none.
  MessageInfo* releaseMessageInfo() { return std::exchange(info_, nullptr); }

  // The encoded message as a data value (an empty message gives empty data),
  // or a null value when encoding fails.
  foundation::Value protoBuffer() const;

 protected:
  explicit NANOMessageBase(const NANOMessageSchema& schema) : schema_(schema) {}
  // nullptr: a new empty message. Otherwise a deep copy of info, which must
  // be a MessageInfo of this message (same name constant); the caller keeps
  // ownership of info. False when refused or when the copy failed.
  bool initWithMessageInfo(const MessageInfo* info);
  // Decodes data (a null value, or data): null or empty data gives an empty
  // message. False when the bytes do not decode, or for any other kind.
  bool initWithBuffer(const foundation::Value& data);
  // Owns info from now on (the object had none).
  void adopt(MessageInfo* info) { info_ = info; }

 private:
  const NANOMessageSchema& schema_;
  MessageInfo* info_ = nullptr;
};

// The engine's functions bound to one message type.
template <const NANOMessageSchema& S>
bool NANOInitMessage(MessageInfo* info);
template <const NANOMessageSchema& S>
bool NANODeallocMessageField(MessageInfo* info, int32_t slot);
template <const NANOMessageSchema& S>
bool NANOCopyMessage(MessageInfo** destination, const MessageInfo* source);

bool NANOInitWithSchema(const NANOMessageSchema& schema, MessageInfo* info);
bool NANODeallocFieldWithSchema(const NANOMessageSchema& schema, MessageInfo* info, int32_t slot);
bool NANOCopyWithSchema(const NANOMessageSchema& schema, MessageInfo** destination, const MessageInfo* source);

template <const NANOMessageSchema& S>
bool NANOInitMessage(MessageInfo* info) {
  return NANOInitWithSchema(S, info);
}
template <const NANOMessageSchema& S>
bool NANODeallocMessageField(MessageInfo* info, int32_t slot) {
  return NANODeallocFieldWithSchema(S, info, slot);
}
template <const NANOMessageSchema& S>
bool NANOCopyMessage(MessageInfo** destination, const MessageInfo* source) {
  return NANOCopyWithSchema(S, destination, source);
}

// The class of one message: APMPBEvent is NANOMessage<kAPMPBEventSchema>.
template <const NANOMessageSchema& S>
class NANOMessage final : public NANOMessageBase {
 public:
  // nullptr: a new empty message (every singular slot absent, every repeated
  // field empty). Otherwise a deep copy of info; nullptr when info belongs to
  // another message or the copy failed. The caller keeps info.
  static std::unique_ptr<NANOMessage> createWithMessageInfo(const MessageInfo* info) {
    std::unique_ptr<NANOMessage> message(new NANOMessage());
    if (!message->initWithMessageInfo(info)) return nullptr;
    return message;
  }
  // Takes info over instead of copying it: the object frees it. nullptr
  // (the caller keeping info) when info belongs to another message.
  static std::unique_ptr<NANOMessage> adoptMessageInfo(MessageInfo* info) {
    if (info == nullptr || info->name != S.name) return nullptr;
    std::unique_ptr<NANOMessage> message(new NANOMessage());
    message->adopt(info);
    return message;
  }
  // The message decoded from data (a data value; null or empty data gives an
  // empty message), or nullptr when the bytes do not decode.
  static std::unique_ptr<NANOMessage> createWithBuffer(const foundation::Value& data) {
    std::unique_ptr<NANOMessage> message(new NANOMessage());
    if (!message->initWithBuffer(data)) return nullptr;
    return message;
  }

  static const NANOMessageSchema& messageSchema() { return S; }

  NANOInitFn initMessageInfoFn() const override { return &NANOInitMessage<S>; }
  NANODeallocFieldFn deallocMessageFieldFn() const override { return &NANODeallocMessageField<S>; }
  NANOCopyFn copyMessageInfoFn() const override { return &NANOCopyMessage<S>; }

 private:
  NANOMessage() : NANOMessageBase(S) {}
};

}  // namespace tessera::measurement
