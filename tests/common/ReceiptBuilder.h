// Builds store receipts for tests: a DER file shaped like the store's (a
// signed-data container whose content is a SET of receipt attributes, the
// in-app purchase records among them as attribute 17 holding a SET of their
// own attributes), with whatever records, fields and damage a test needs.
//
//   test::ReceiptRecord record;
//   record.text(1702, "coins").text(1703, "1000").integer(1707, 1);
//   auto bytes = test::ReceiptBuilder().add(record).build();
//
// Header only; plain values, used on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessera::test {

using Bytes = std::vector<uint8_t>;

// One DER element: tag, length (short or long form), content.
inline Bytes derElement(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes length;
    for (size_t rest = n; rest != 0; rest >>= 8) length.insert(length.begin(), static_cast<uint8_t>(rest & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The shortest two's-complement content of a DER INTEGER.
inline Bytes derIntegerContent(int64_t value) {
  Bytes bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
  while (bytes.size() > 1 && ((bytes[0] == 0x00 && !(bytes[1] & 0x80)) || (bytes[0] == 0xFF && (bytes[1] & 0x80))))
    bytes.erase(bytes.begin());
  return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One receipt attribute: SEQUENCE { INTEGER type, INTEGER version, OCTET
// STRING value }.
inline Bytes receiptAttribute(int64_t type, const Bytes& value, int64_t version = 1) {
  return derElement(0x30, concat({derElement(0x02, derIntegerContent(type)),
                                  derElement(0x02, derIntegerContent(version)), derElement(0x04, value)}));
}

// The attributes of one in-app purchase record, in the order added.
class ReceiptRecord {
 public:
  // A UTF8String field (1702, 1703, 1705).
  ReceiptRecord& text(int64_t type, const std::string& value) {
    return raw(type, derElement(0x0C, Bytes(value.begin(), value.end())));
  }
  // An IA5String field (dates: 1704, 1706, 1708, 1712).
  ReceiptRecord& date(int64_t type, const std::string& value) {
    return raw(type, derElement(0x16, Bytes(value.begin(), value.end())));
  }
  // An INTEGER field (1707, 1711, 1713, 1719) in its shortest form.
  ReceiptRecord& integer(int64_t type, int64_t value) { return raw(type, derElement(0x02, derIntegerContent(value))); }
  // An INTEGER field with exactly these content bytes.
  ReceiptRecord& integerBytes(int64_t type, const Bytes& content) { return raw(type, derElement(0x02, content)); }
  // Any attribute value.
  ReceiptRecord& raw(int64_t type, const Bytes& value) {
    attributes_.push_back(receiptAttribute(type, value));
    return *this;
  }

  // The usual fields of a purchase.
  static ReceiptRecord purchase(const std::string& productID, const std::string& transactionID,
                                const std::string& originalTransactionID, const std::string& purchaseDate,
                                int64_t purchaseType) {
    ReceiptRecord record;
    record.text(1702, productID).text(1703, transactionID).text(1705, originalTransactionID);
    record.date(1704, purchaseDate).integer(1707, purchaseType);
    return record;
  }

  // The record's attribute 17 (version recordVersion).
  Bytes build(int64_t recordVersion = 1) const {
    Bytes set;
    for (const Bytes& attribute : attributes_) set.insert(set.end(), attribute.begin(), attribute.end());
    return receiptAttribute(17, derElement(0x31, set), recordVersion);
  }

 private:
  std::vector<Bytes> attributes_;
};

class ReceiptBuilder {
 public:
  ReceiptBuilder& add(const ReceiptRecord& record, int64_t recordVersion = 1) {
    payload_.push_back(record.build(recordVersion));
    return *this;
  }

  // The receipt file: the application's own attributes around the records.
  Bytes build() const {
    const std::string bundleID = "org.tessera.camera";
    Bytes set = receiptAttribute(2, derElement(0x0C, Bytes(bundleID.begin(), bundleID.end())));
    for (const Bytes& record : payload_) set.insert(set.end(), record.begin(), record.end());
    const std::string version = "1.0";
    const Bytes tail = receiptAttribute(19, derElement(0x0C, Bytes(version.begin(), version.end())));
    set.insert(set.end(), tail.begin(), tail.end());
    const Bytes signedDataOID{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    const Bytes dataOID{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes content = derElement(0x30, concat({derElement(0x06, dataOID),
                                                   derElement(0xA0, derElement(0x04, derElement(0x31, set)))}));
    const Bytes signedData = derElement(0x30, concat({derElement(0x02, {0x01}), derElement(0x31, {}), content,
                                                      derElement(0x31, {})}));
    return derElement(0x30, concat({derElement(0x06, signedDataOID), derElement(0xA0, signedData)}));
  }

 private:
  std::vector<Bytes> payload_;
};

}  // namespace tessera::test
