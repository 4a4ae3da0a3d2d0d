// APMDatabase: conditional user properties, purchase and subscription
// de-duplication, and the main events of complex events.
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDatabaseRows.h"
#include "platform/base/Clock.h"

namespace tessera {

using foundation::Error;
using foundation::Value;
using namespace apm_rows;

namespace {

// Handed to the upsert of a property as the limit for its table.
constexpr int64_t kConditionalPropertiesLimit = 1000;
// How many of the newest rows deleteOverLimit leaves in a table. Purchases, subscriptions and
// event keys share it, so a change here alters how far back all three recognise a repeat.
constexpr int64_t kDeduplicationRowsKept = 1000;

// The property a row holds; nullopt when one of its stored events does not
// decode (that error in *error).
std::optional<APMConditionalUserProperty> propertyFromRow(const APMDatabase::Record& row, Error* error) {
  // Columns the row lacks leave the property's own defaults or the fallbacks below; none of them
  // makes the row unreadable. That is decided by the stored events alone.
  APMConditionalUserProperty property;
  if (const Value* name = column(row, "name")) property.setName(name->asString());
  if (const Value* origin = column(row, "origin")) property.setOrigin(origin->asString());
  // Undoes the APMColumnObjectFromValue step with which updateConditionalUserProperty fills this
  // column.
  if (const Value* value = column(row, "value")) property.setValue(APMValue::valueFromObject(*value));
  property.setTriggerTimeout(doubleColumn(row, "trigger_timeout", 0));
  property.setTimeToLive(doubleColumn(row, "time_to_live", 0));
  if (const Value* trigger = column(row, "trigger_event_name")) property.setTriggerEventName(trigger->asString());
  using Setter = void (APMConditionalUserProperty::*)(std::optional<APMEvent>);
  // Pairs each event column with its setter so that one loop decodes all three.
  // updateConditionalUserProperty keeps the matching list for writing; a new event column has to
  // go into both.
  const std::pair<const char*, Setter> events[] = {
      {"triggered_event", &APMConditionalUserProperty::setTriggeredEvent},
      {"timed_out_event", &APMConditionalUserProperty::setTimedOutEvent},
      {"expired_event", &APMConditionalUserProperty::setExpiredEvent}};
  for (const auto& [columnName, setter] : events) {
    const Value* data = column(row, columnName);
    // An absent column leaves that event unset, while one that is present but does not decode
    // fails the whole row.
    if (!data) continue;
    std::optional<APMEvent> event = APMEventFromData(*data, error);
    // A property missing one of its events would later fail to log it, so no partial property is
    // returned. conditionalUserPropertiesWithCondition then deletes the row.
    if (!event) return std::nullopt;
    (property.*setter)(std::move(event));
  }
  property.setActive(int32Column(row, "active", 0) != 0);
  property.setCreationTimestamp(doubleColumn(row, "creation_timestamp", 0));
  property.setTriggeredTimestamp(doubleColumn(row, "triggered_timestamp", 0));
  return property;
}

}  // namespace

// Yields an empty Value when the event has no proto form. Both writers below therefore test
// isData() before they store the result.
Value APMDataFromEvent(const APMEvent& event) {
  std::unique_ptr<measurement::APMPBEvent> proto = event.protoEvent();
  return proto ? proto->protoBuffer() : Value();
}

// Decodes in two stages, bytes to proto and proto to event, and a proto that parses can still be
// refused by the second. Each stage has its own message under the same error code. The error
// pointer may be null, as the main event lookup passes it.
std::optional<APMEvent> APMEventFromData(const Value& data, Error* error) {
  if (!data.isData()) {
    APMSetError(error, kAPMErrorPrecondition, "Failed to convert data to an event. Data must be a NSData instance");
    return std::nullopt;
  }
  auto proto = measurement::APMPBEvent::createWithBuffer(data);
  if (!proto) {
    APMSetError(error, kAPMErrorPrecondition, "Failed to parse event from data");
    return std::nullopt;
  }
  std::optional<APMEvent> event = APMEvent::createWithEventProto(*proto);
  if (!event) APMSetError(error, kAPMErrorPrecondition, "Failed to initialize event from proto data");
  return event;
}

// --- conditional user properties -----------------------------------------------------

std::optional<APMConditionalUserProperty> APMDatabase::conditionalUserPropertyWithName(const std::string& name,
                                                                                       Error* error) {
  // Going through the shared query means that an unreadable row of this name is deleted on the
  // way, and the answer is then nullopt, just as for a name that was not stored.
  auto rows = conditionalUserPropertiesWithCondition("name = ?", {Value(name)}, error);
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

bool APMDatabase::updateConditionalUserProperty(const APMConditionalUserProperty& property, Error* error) {
  // The checks run left to right and stop at the first failure, so the error names the first of
  // name, origin and value that is missing.
  if (!APMCheckTrue(!property.name().empty(), error, kAPMErrorOperationFailed,
                    "Received conditional user property with empty name for getting dictionary representation") ||
      !APMCheckTrue(!property.origin().empty(), error, kAPMErrorOperationFailed,
                    "Received conditional user property with empty origin for getting dictionary representation") ||
      !APMCheckTrue(property.value().has_value(), error, kAPMErrorOperationFailed,
                    "Received conditional user property with nil value for getting dictionary representation")) {
    return false;
  }
  Record record = {{"name", Value(property.name())},
                   {"origin", Value(property.origin())},
                   {"value", APMColumnObjectFromValue(*property.value())},
                   {"creation_timestamp", Value(property.creationTimestamp())},
                   {"active", Value(property.isActive())},
                   {"trigger_timeout", Value(property.triggerTimeout())},
                   {"triggered_timestamp", Value(property.triggeredTimestamp())},
                   {"time_to_live", Value(property.timeToLive())}};
  // A property without a trigger event gets no entry for this column, not an empty string.
  if (!property.triggerEventName().empty()) record["trigger_event_name"] = Value(property.triggerEventName());
  // The pairs hold pointers to the property's own optionals, which spares a copy of each event and
  // is valid because the property outlives the loop.
  const std::pair<const char*, const std::optional<APMEvent>*> events[] = {
      {"triggered_event", &property.triggeredEvent()},
      {"timed_out_event", &property.timedOutEvent()},
      {"expired_event", &property.expiredEvent()}};
  for (const auto& [columnName, event] : events) {
    if (!*event) continue;
    // An event that cannot be stored is refused rather than dropped: the
    // property would otherwise be written without the event it must log.
    Value data = APMDataFromEvent(**event);
    if (!APMCheckTrue(data.isData(), error, kAPMErrorBadArgument,
                      "Received conditional user property with an event that cannot be encoded"))
      return false;
    record[columnName] = std::move(data);
  }
  // Reached once every event has been encoded, so a refusal above leaves the table as it was. The
  // name is the key: a second property of the same name takes the place of the first and does not
  // add a row.
  return upsertDataType(record, kAPMConditionalPropertiesTable, "name", Value(property.name()),
                        kConditionalPropertiesLimit, error);
}

bool APMDatabase::deleteConditionalUserPropertyWithName(const std::string& name, Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  return store && store->deleteRecordFromTable(kAPMConditionalPropertiesTable, "name", Value(name), error);
}

std::optional<std::vector<APMConditionalUserProperty>> APMDatabase::timedOutConditionalUserPropertiesWithError(
    Error* error) {
  // Selects properties still waiting for their trigger longer than allowed. Created at 1000 with a
  // timeout of 60, a property is still waiting at 1060 and timed out at 1061. Because of abs, a
  // clock set back to 900 also times it out, since 100 exceeds 60; otherwise it could wait far
  // longer than its timeout.
  return conditionalUserPropertiesWithCondition("active=0 and abs(? - creation_timestamp) > trigger_timeout",
                                                {Value(base::Clock::current()->wallTime())}, error);
}

std::optional<std::vector<APMConditionalUserProperty>> APMDatabase::expiredConditionalUserPropertiesWithError(
    Error* error) {
  // The counterpart for active properties, measured from the moment of triggering and not from
  // creation. A property whose age equals time_to_live exactly has not expired yet.
  return conditionalUserPropertiesWithCondition("active=1 and abs(? - triggered_timestamp) > time_to_live",
                                                {Value(base::Clock::current()->wallTime())}, error);
}

std::optional<std::vector<APMConditionalUserProperty>> APMDatabase::triggeredConditionalUserPropertiesWithEventName(
    const std::string& eventName, Error* error) {
  if (!APMCheckTrue(!eventName.empty(), error, kAPMErrorBadArgument,
                    "Received nil/empty event name for querying triggered conditional user properties"))
    return std::nullopt;
  // The time test is the exact complement of the one for timed-out properties, <= against >, so at
  // any one instant an inactive property is either triggerable or timed out, not both. Change one
  // comparison and the other has to follow.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {Value(eventName), Value(base::Clock::current()->wallTime())}, error);
}

std::optional<std::vector<APMConditionalUserProperty>> APMDatabase::conditionalUserPropertiesWithPrefix(
    const std::string& prefix, const std::string& origin, Error* error) {
  // The condition text and the values grow together, because each placeholder is bound by
  // position. Origin "app" with prefix "ab" gives "origin LIKE ? AND name LIKE ? || '%'" with the
  // values app and ab in that order. An empty argument adds neither text nor value.
  std::string condition;
  Values values;
  if (!origin.empty()) {
    condition = "origin LIKE ?";
    values.push_back(Value(origin));
  }
  if (!prefix.empty()) {
    condition += std::string(condition.empty() ? "" : " AND ") + "name LIKE ? || '%'";
    values.push_back(Value(prefix));
  }
  // With both filters empty every property is wanted, but the shared query refuses an empty
  // condition, so a condition that is true for each row stands in.
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, values, error);
}

// Common path of all the property selections above. The condition becomes part of the SQL text, so
// callers build it from fixed fragments and pass whatever varies through parameterValues.
std::optional<std::vector<APMConditionalUserProperty>> APMDatabase::conditionalUserPropertiesWithCondition(
    const std::string& condition, const Values& parameterValues, Error* error) {
  if (!APMCheckTrue(!condition.empty(), error, kAPMErrorBadArgument,
                    "Received empty condition for querying a conditional user property"))
    return std::nullopt;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  // The star does not bring an implicit rowid along, so it is selected by name; the clean-up of
  // unreadable rows below depends on it.
  auto rows = store->recordsForQuery(std::string("SELECT rowid, * FROM ") + kAPMConditionalPropertiesTable +
                                         " WHERE " + condition,
                                     parameterValues, error);
  if (!rows) return std::nullopt;
  std::vector<APMConditionalUserProperty> properties;
  for (const Record& row : *rows) {
    // A separate error for each row keeps a decoding failure out of the caller's error, as the
    // selection as a whole still succeeds.
    Error rowError;
    if (std::optional<APMConditionalUserProperty> property = propertyFromRow(row, &rowError)) {
      properties.push_back(std::move(*property));
      continue;
    }
    // A row that cannot be read back would make every selection that meets
    // it fail, so that no property could time out, expire or trigger again:
    // it goes, and the others are answered.
    const Value* rowID = column(row, "rowid");
    const Value* name = column(row, "name");
    Error deleteError;
    // The row is deleted by rowid because its name may be missing as well. The rows were already
    // fetched, so deleting does not disturb the loop. If the deletion fails, that is logged, the
    // row stays, and the next selection that meets it tries again.
    if (!rowID || !store->deleteRecordFromTable(kAPMConditionalPropertiesTable, "rowid", *rowID, &deleteError)) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 12058,
                               "Failed to delete an unreadable conditional user property. Error", deleteError);
      continue;
    }
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 12057,
                             "Deleted an unreadable conditional user property. Name, error", name ? *name : Value(),
                             rowError);
  }
  return properties;
}

// --- purchases and subscriptions -----------------------------------------------------

namespace {

// Whether value is already in column of table; if not it is inserted.
std::optional<bool> insertIfNew(APMSqliteStore* store, const char* table, const char* columnName,
                                 const std::string& value, Error* error) {
  // The result has three states: true when the value was inserted, false when it was already there
  // or is empty, and nullopt when the store failed.
  if (value.empty()) return false;
  // EXISTS yields a row with 0 or 1 even for an empty table, so a missing result points to a
  // failed query and not to an absent value.
  auto exists = store->numberForQuery(std::string("SELECT EXISTS (SELECT 1 FROM ") + table + " WHERE " + columnName +
                                          " = ? LIMIT 1)",
                                      {Value(value)}, error);
  if (!exists) return std::nullopt;
  if (exists->asBool()) return false;
  if (!store->upsertRecord({{columnName, Value(value)}}, table, error)) return std::nullopt;
  return true;
}

// Keeps the rows with the highest row IDs and deletes the rest. SQLite accepts OFFSET only after a
// LIMIT, and -1 means no upper bound. With row IDs 1 to 1003, the offset skips 1003 down to 4 and
// rows 3, 2 and 1 are deleted; with 1000 rows or fewer nothing goes.
std::optional<int64_t> deleteOverLimit(APMSqliteStore* store, const char* table, Error* error) {
  return store->deleteRecordsFromTable(
      table, std::string("rowid IN (SELECT rowid FROM ") + table + " ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {Value(kDeduplicationRowsKept)}, error);
}

}  // namespace

// False covers both a repeat and an empty fingerprint; nullopt means that the check, the insertion
// or the trimming failed. A fingerprint that has been trimmed away counts as new again.
std::optional<bool> APMDatabase::insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                                         Error* error) {
  if (fingerprint.empty()) return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  std::optional<bool> inserted = insertIfNew(store, kAPMPurchaseTransactionsTable, "fingerprint", fingerprint, error);
  // A repeat added no row, so there is nothing to trim.
  if (!inserted || !*inserted) return inserted;
  // This tests whether the trim succeeded, not how much it removed; zero deleted rows is the usual
  // good outcome.
  if (!deleteOverLimit(store, kAPMPurchaseTransactionsTable, error)) return std::nullopt;
  return true;
}

// Works like the purchase check but does not trim. The table grows until
// deleteSubscriptionsOverLimit is called, so several IDs can be inserted before one trim.
std::optional<bool> APMDatabase::insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID,
                                                                    Error* error) {
  if (subscriptionID.empty()) return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  return insertIfNew(store, kAPMSubscriptionsTable, "subscription_id", subscriptionID, error);
}

std::optional<int64_t> APMDatabase::deleteSubscriptionsOverLimit(Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  return deleteOverLimit(store, kAPMSubscriptionsTable, error);
}

// Looks without inserting. An empty key is reported as absent, and nullopt means the answer is
// unknown, which a caller should not take for absent.
std::optional<bool> APMDatabase::hasEventKey(const std::string& key, Error* error) {
  if (key.empty()) return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  auto exists = store->numberForQuery(std::string("SELECT EXISTS (SELECT 1 FROM ") + kAPMEventKeysTable +
                                          " WHERE event_key = ? LIMIT 1)",
                                      {Value(key)}, error);
  if (!exists) return std::nullopt;
  return exists->asBool();
}

bool APMDatabase::insertEventKey(const std::string& key, Error* error) {
  if (key.empty()) return false;
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return false;
  // The negation tests for nullopt alone. A key that is already stored gives false inside the
  // optional, passes this line and ends as success, so true means the key is present, not that it
  // is new.
  if (!insertIfNew(store, kAPMEventKeysTable, "event_key", key, error)) return false;
  return deleteOverLimit(store, kAPMEventKeysTable, error).has_value();
}

// --- main events of complex events ----------------------------------------------------

std::optional<std::pair<APMEvent, int64_t>> APMDatabase::mainEventAndChildCountPairWithEventID(int64_t eventID,
                                                                                              Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  if (!store) return std::nullopt;
  auto rows = store->recordsForQuery("SELECT * FROM main_event_params WHERE event_id=? LIMIT 1", {Value(eventID)},
                                     error);
  // An event ID without a row gives nullopt with no error set here, unlike the two damaged-row
  // cases below.
  if (!rows || rows->empty()) return std::nullopt;
  const Record& row = rows->front();
  const Value* data = column(row, "main_event");
  // The decoder's own error is dropped, so that a missing column and an undecodable blob end in
  // the same message.
  std::optional<APMEvent> event = data ? APMEventFromData(*data, nullptr) : std::nullopt;
  if (!event) {
    APMSetError(error, kAPMErrorOperationFailed, "Main event blob is nil in database");
    return std::nullopt;
  }
  const Value* children = column(row, "children_to_process");
  // A missing count is an error and is not read as 0, which would look like an event whose
  // children have all been processed.
  if (!children || !children->isNumber()) {
    APMSetError(error, kAPMErrorOperationFailed, "Complex event does not have children count in database");
    return std::nullopt;
  }
  return std::make_pair(std::move(*event), children->asInt64());
}

bool APMDatabase::updateComplexEventForAudienceEvaluationWithEventID(int64_t eventID, int64_t childEventCount,
                                                                     const APMEvent& mainEvent, Error* error) {
  // The event is encoded before the store is opened, so an event that cannot be encoded leaves the
  // stored row as it was.
  Value data = APMDataFromEvent(mainEvent);
  if (!APMCheckTrue(data.isData(), error, kAPMErrorBadArgument, "Cannot create the main event blob")) return false;
  APMSqliteStore* store = sqliteStore(error);
  return store && store->upsertRecord({{"event_id", Value(eventID)},
                                       {"children_to_process", Value(childEventCount)},
                                       {"main_event", std::move(data)}},
                                      kAPMMainEventParamsTable, error);
}

// Removes what mainEventAndChildCountPairWithEventID reads; after that the lookup returns nullopt
// for this ID.
bool APMDatabase::deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID, Error* error) {
  APMSqliteStore* store = sqliteStore(error);
  return store && store->deleteRecordsFromTable(kAPMMainEventParamsTable, "event_id=?", {Value(eventID)}, error);
}

}  // namespace tessera
