// The catalogues of the 29 messages: for every slot, in declaration order,
// its tag, type flags, field name, sub-message and its place in the nanopb
// structure generated from proto/measurement.proto. Slots are what callers
// pass to the accessors; they equal tag - 1 except in MeasurementBundle,
// whose slots 6 and 20 carry tags 26 and 27 (and whose later slots are
// shifted accordingly). The test of the catalogues holds every entry to the
// generated descriptor.
#include <array>
#include <cstddef>
#include <iterator>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/messages/proto/measurement.pb.h"

namespace tessera::measurement {
namespace {

// Copies the flags of a catalogue into an array of their own, in the same order, so that one index
// finds a slot's flags in the types array and its whole entry in the fields array. N is deduced
// from the reference to the array, so the result has exactly one element for each entry; a plain
// pointer would have lost that length. Because the function is constexpr, NANO_MESSAGE can build
// the types array from the fields array during compilation, and the two cannot drift apart when a
// slot is added, removed or moved: nobody writes the flags a second time.
template <size_t N>
constexpr std::array<int32_t, N> typesOf(const NANOFieldSchema (&fields)[N]) {
  // The copy starts as zeroes and the loop then overwrites every element, since it runs over the
  // same N. A zero left behind would be a slot without flags, which boolRule and the other rules
  // in NANOAccessors.cc all refuse.
  std::array<int32_t, N> types{};
  // Take MeasurementBundle: fields[6] is previous_start_timestamp_millis with tag 26, so types[6]
  // becomes kNANOOptional | kNANOInt64. The index is the position in the catalogue and the tag
  // plays no part, which is why moving an entry changes the slot that callers must pass.
  // UserAttribute has six entries, so i runs from 0 to 5 and types[5] gets the flags of
  // double_value, the field that kAttributeDouble in APMPBSlots.h names.
  for (size_t i = 0; i < N; ++i) types[i] = fields[i].flags;
  // The array goes back by value, and NANO_MESSAGE stores it in a constexpr variable before taking
  // data() of it. That step is needed: the schema keeps the bare pointer, so the array must have a
  // fixed address that lasts as long as the schema, which a temporary would not give.
  return types;
}

}  // namespace

// A scalar with its has-flag.
#define NANO_SCALAR(M, field, tag, type)                                                               \
  NANOFieldSchema {                                                                                    \
    tag, kNANOOptional | (type), #field, nullptr, offsetof(apmpb_##M, field),                          \
        static_cast<int32_t>(offsetof(apmpb_##M, has_##field))                                         \
  }
// A string or a repeated scalar or string: a callback member.
#define NANO_CALLBACK(M, field, tag, flags) \
  NANOFieldSchema { tag, (flags), #field, nullptr, offsetof(apmpb_##M, field), -1 }
// A singular sub-message, embedded with its has-flag.
#define NANO_CHILD(M, field, tag, Child)                                                               \
  NANOFieldSchema {                                                                                    \
    tag, kNANOOptional | kNANOMessage, #field, &kAPMPB##Child##Schema, offsetof(apmpb_##M, field),     \
        static_cast<int32_t>(offsetof(apmpb_##M, has_##field))                                         \
  }
// A repeated sub-message: a callback member.
#define NANO_ITEMS(M, field, tag, Child) \
  NANOFieldSchema { tag, kNANORepeated | kNANOMessage, #field, &kAPMPB##Child##Schema, offsetof(apmpb_##M, field), -1 }

// Makes three objects for one message, in an order that matters: the fields array, the types array
// computed from it, and the schema, which points at both. For Setting they are kSettingFields,
// kSettingTypes and kAPMPBSettingSchema, with the strings "Setting" and "APMPBSetting" and a slot
// count of 2. constinit stops compilation if a schema would need code at start-up, so other static
// objects can use it at once. TwoPass is passed by hand: in the catalogues below it is true
// exactly for messages with a sub-message or a repeated field, so adding the first such field
// means changing it too.
#define NANO_MESSAGE(M, TwoPass, ...)                                                                  \
  constexpr NANOFieldSchema k##M##Fields[] = {__VA_ARGS__};                                            \
  constexpr auto k##M##Types = typesOf(k##M##Fields);                                                  \
  constinit const NANOMessageSchema kAPMPB##M##Schema = {                                              \
      #M, "APMPB" #M, static_cast<int32_t>(std::size(k##M##Fields)), k##M##Types.data(), k##M##Fields, \
      &apmpb_##M##_msg, sizeof(apmpb_##M), TwoPass};

// Audience
NANO_MESSAGE(Audience, true,
    NANO_SCALAR(Audience, audience_id, 1, kNANOInt32),
    NANO_ITEMS(Audience, property_filters, 2, PropertyFilter),
    NANO_ITEMS(Audience, event_filters, 3, EventFilter),
    NANO_SCALAR(Audience, flag_4, 4, kNANOBool),
    NANO_SCALAR(Audience, flag_5, 5, kNANOBool))

// AudienceLeafFilterResult
NANO_MESSAGE(AudienceLeafFilterResult, true,
    NANO_SCALAR(AudienceLeafFilterResult, audience_id, 1, kNANOInt32),
    NANO_CHILD(AudienceLeafFilterResult, current_results, 2, ResultData),
    NANO_CHILD(AudienceLeafFilterResult, previous_results, 3, ResultData),
    NANO_SCALAR(AudienceLeafFilterResult, no_previous_results, 4, kNANOBool))

// DynamicFilterResultTimestamp
NANO_MESSAGE(DynamicFilterResultTimestamp, false,
    NANO_SCALAR(DynamicFilterResultTimestamp, filter_id, 1, kNANOInt32),
    NANO_SCALAR(DynamicFilterResultTimestamp, evaluation_timestamp, 2, kNANOInt64))

// Event
NANO_MESSAGE(Event, true,
    NANO_ITEMS(Event, params, 1, EventParam),
    NANO_CALLBACK(Event, name, 2, kNANOOptional | kNANOString),
    NANO_SCALAR(Event, timestamp_millis, 3, kNANOInt64),
    NANO_SCALAR(Event, previous_timestamp_millis, 4, kNANOInt64),
    NANO_SCALAR(Event, value_5, 5, kNANOInt32))

// EventConfig
NANO_MESSAGE(EventConfig, false,
    NANO_CALLBACK(EventConfig, name, 1, kNANOOptional | kNANOString),
    NANO_SCALAR(EventConfig, blacklisted, 2, kNANOBool),
    NANO_SCALAR(EventConfig, custom_conversion, 3, kNANOBool),
    NANO_SCALAR(EventConfig, sampling_rate, 4, kNANOInt32))

// EventFilter
NANO_MESSAGE(EventFilter, true,
    NANO_SCALAR(EventFilter, filter_id, 1, kNANOInt32),
    NANO_CALLBACK(EventFilter, event_name, 2, kNANOOptional | kNANOString),
    NANO_ITEMS(EventFilter, filters, 3, Filter),
    NANO_SCALAR(EventFilter, flag_4, 4, kNANOBool),
    NANO_CHILD(EventFilter, event_count_filter, 5, NumberFilter),
    NANO_SCALAR(EventFilter, dynamic, 6, kNANOBool),
    NANO_SCALAR(EventFilter, sequence, 7, kNANOBool),
    NANO_SCALAR(EventFilter, session_scoped, 8, kNANOBool))

// EventParam
NANO_MESSAGE(EventParam, true,
    NANO_CALLBACK(EventParam, name, 1, kNANOOptional | kNANOString),
    NANO_CALLBACK(EventParam, string_value, 2, kNANOOptional | kNANOString),
    NANO_SCALAR(EventParam, int_value, 3, kNANOInt64),
    NANO_SCALAR(EventParam, float_value, 4, kNANOFloat),
    NANO_SCALAR(EventParam, double_value, 5, kNANODouble),
    NANO_ITEMS(EventParam, param_value, 6, EventParam))

// Filter
NANO_MESSAGE(Filter, true,
    NANO_CHILD(Filter, string_filter, 1, StringFilter),
    NANO_CHILD(Filter, number_filter, 2, NumberFilter),
    NANO_SCALAR(Filter, negate, 3, kNANOBool),
    NANO_CALLBACK(Filter, param_name, 4, kNANOOptional | kNANOString))

// MeasurementBatch
NANO_MESSAGE(MeasurementBatch, true,
    NANO_ITEMS(MeasurementBatch, bundles, 1, MeasurementBundle))

// MeasurementBundle
NANO_MESSAGE(MeasurementBundle, true,
    NANO_SCALAR(MeasurementBundle, protocol_version, 1, kNANOInt32),
    NANO_ITEMS(MeasurementBundle, events, 2, Event),
    NANO_ITEMS(MeasurementBundle, user_attributes, 3, UserAttribute),
    NANO_SCALAR(MeasurementBundle, upload_timestamp_millis, 4, kNANOInt64),
    NANO_SCALAR(MeasurementBundle, start_timestamp_millis, 5, kNANOInt64),
    NANO_SCALAR(MeasurementBundle, end_timestamp_millis, 6, kNANOInt64),
    NANO_SCALAR(MeasurementBundle, previous_start_timestamp_millis, 26, kNANOInt64),
    NANO_SCALAR(MeasurementBundle, previous_end_timestamp_millis, 7, kNANOInt64),
    NANO_CALLBACK(MeasurementBundle, platform, 8, kNANOOptional | kNANOString),
    NANO_CALLBACK(MeasurementBundle, os_version, 9, kNANOOptional | kNANOString),
    NANO_CALLBACK(MeasurementBundle, device_model, 10, kNANOOptional | kNANOString),
    NANO_CALLBACK(MeasurementBundle, language, 11, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementBundle, timezone_offset_minutes, 12, kNANOInt32),
    NANO_CALLBACK(MeasurementBundle, install_source, 13, kNANOOptional | kNANOString),
    NANO_CALLBACK(MeasurementBundle, app_id, 14, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementBundle, value_15, 15, kNANOInt64),
    NANO_CALLBACK(MeasurementBundle, app_version, 16, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementBundle, library_version, 17, kNANOInt64),
    NANO_SCALAR(MeasurementBundle, upload_library_version, 18, kNANOInt64),
    NANO_CALLBACK(MeasurementBundle, resettable_device_id, 19, kNANOOptional | kNANOString),
    NANO_CALLBACK(MeasurementBundle, vendor_device_id, 27, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementBundle, limited_ad_tracking, 20, kNANOBool),
    NANO_CALLBACK(MeasurementBundle, app_instance_id, 21, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementBundle, value_22, 22, kNANOInt64),
    NANO_SCALAR(MeasurementBundle, bundle_index, 23, kNANOInt32),
    NANO_CALLBACK(MeasurementBundle, monitoring_data, 24, kNANOOptional | kNANOString),
    NANO_CALLBACK(MeasurementBundle, revavi_app_id, 25, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementBundle, flag_28, 28, kNANOBool),
    NANO_ITEMS(MeasurementBundle, audience_evaluation_results, 29, AudienceLeafFilterResult),
    NANO_CALLBACK(MeasurementBundle, installation_id, 30, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementBundle, app_version_major, 31, kNANOInt32),
    NANO_SCALAR(MeasurementBundle, app_version_minor, 32, kNANOInt32),
    NANO_SCALAR(MeasurementBundle, app_version_release, 33, kNANOInt32),
    NANO_CALLBACK(MeasurementBundle, text_34, 34, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementBundle, config_version, 35, kNANOInt64),
    NANO_SCALAR(MeasurementBundle, retry_count, 39, kNANOInt32),
    NANO_CALLBACK(MeasurementBundle, rovuz_app_id, 41, kNANOOptional | kNANOString),
    NANO_CALLBACK(MeasurementBundle, experiment_ids, 45, kNANORepeated | kNANOUInt32),
    NANO_SCALAR(MeasurementBundle, checksum, 47, kNANOInt64),
    NANO_CALLBACK(MeasurementBundle, text_50, 50, kNANOOptional | kNANOString),
    NANO_CALLBACK(MeasurementBundle, consent_signals, 52, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementBundle, tracking_consent_status, 53, kNANOEnum))

// MeasurementConfig
NANO_MESSAGE(MeasurementConfig, true,
    NANO_SCALAR(MeasurementConfig, version, 1, kNANOInt64),
    NANO_CALLBACK(MeasurementConfig, revavi_app_id, 2, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementConfig, value_3, 3, kNANOInt32),
    NANO_ITEMS(MeasurementConfig, settings, 4, Setting),
    NANO_ITEMS(MeasurementConfig, event_config, 5, EventConfig),
    NANO_ITEMS(MeasurementConfig, audiences, 6, Audience),
    NANO_CALLBACK(MeasurementConfig, rovuz_app_id, 7, kNANOOptional | kNANOString),
    NANO_SCALAR(MeasurementConfig, flag_8, 8, kNANOBool),
    NANO_ITEMS(MeasurementConfig, dynamic_event_editing, 9, Program))

// NumberFilter
NANO_MESSAGE(NumberFilter, false,
    NANO_SCALAR(NumberFilter, comparison_type, 1, kNANOEnum),
    NANO_SCALAR(NumberFilter, float_comparison, 2, kNANOBool),
    NANO_CALLBACK(NumberFilter, comparison_value, 3, kNANOOptional | kNANOString),
    NANO_CALLBACK(NumberFilter, min_comparison_value, 4, kNANOOptional | kNANOString),
    NANO_CALLBACK(NumberFilter, max_comparison_value, 5, kNANOOptional | kNANOString))

// Program
NANO_MESSAGE(Program, true,
    NANO_ITEMS(Program, instructions, 1, RuntimeEntity))

// PropertyFilter
NANO_MESSAGE(PropertyFilter, true,
    NANO_SCALAR(PropertyFilter, filter_id, 1, kNANOInt32),
    NANO_CALLBACK(PropertyFilter, property_name, 2, kNANOOptional | kNANOString),
    NANO_CHILD(PropertyFilter, filter, 3, Filter),
    NANO_SCALAR(PropertyFilter, dynamic, 4, kNANOBool),
    NANO_SCALAR(PropertyFilter, sequence, 5, kNANOBool),
    NANO_SCALAR(PropertyFilter, session_scoped, 6, kNANOBool))

// ResultData
NANO_MESSAGE(ResultData, true,
    NANO_CALLBACK(ResultData, status, 1, kNANORepeated | kNANOUInt64),
    NANO_CALLBACK(ResultData, results, 2, kNANORepeated | kNANOUInt64),
    NANO_ITEMS(ResultData, dynamic_filter_timestamps, 3, DynamicFilterResultTimestamp),
    NANO_ITEMS(ResultData, sequence_filter_timestamps, 4, SequenceFilterResultTimestamp))

// RuntimeEntity
NANO_MESSAGE(RuntimeEntity, true,
    NANO_SCALAR(RuntimeEntity, kind, 1, kNANOEnum),
    NANO_CALLBACK(RuntimeEntity, text_2, 2, kNANOOptional | kNANOString),
    NANO_SCALAR(RuntimeEntity, flag_3, 3, kNANOBool),
    NANO_SCALAR(RuntimeEntity, value_4, 4, kNANOInt64),
    NANO_SCALAR(RuntimeEntity, value_5, 5, kNANODouble),
    NANO_ITEMS(RuntimeEntity, value, 6, RuntimeEntity),
    NANO_CALLBACK(RuntimeEntity, text_7, 7, kNANOOptional | kNANOString))

// SequenceFilterResultTimestamp
NANO_MESSAGE(SequenceFilterResultTimestamp, true,
    NANO_SCALAR(SequenceFilterResultTimestamp, filter_id, 1, kNANOInt32),
    NANO_CALLBACK(SequenceFilterResultTimestamp, eval_timestamps, 2, kNANORepeated | kNANOInt64))

// Setting
NANO_MESSAGE(Setting, false,
    NANO_CALLBACK(Setting, name, 1, kNANOOptional | kNANOString),
    NANO_CALLBACK(Setting, value, 2, kNANOOptional | kNANOString))

// StringFilter
NANO_MESSAGE(StringFilter, true,
    NANO_SCALAR(StringFilter, match_type, 1, kNANOEnum),
    NANO_CALLBACK(StringFilter, expression, 2, kNANOOptional | kNANOString),
    NANO_SCALAR(StringFilter, case_sensitive, 3, kNANOBool),
    NANO_CALLBACK(StringFilter, expression_list, 4, kNANORepeated | kNANOString))

// UserAttribute
NANO_MESSAGE(UserAttribute, false,
    NANO_SCALAR(UserAttribute, last_set_timestamp_millis, 1, kNANOInt64),
    NANO_CALLBACK(UserAttribute, name, 2, kNANOOptional | kNANOString),
    NANO_CALLBACK(UserAttribute, string_value, 3, kNANOOptional | kNANOString),
    NANO_SCALAR(UserAttribute, int_value, 4, kNANOInt64),
    NANO_SCALAR(UserAttribute, float_value, 5, kNANOFloat),
    NANO_SCALAR(UserAttribute, double_value, 6, kNANODouble))

// AppProperty
NANO_MESSAGE(AppProperty, false,
    NANO_CALLBACK(AppProperty, platform, 1, kNANOOptional | kNANOString),
    NANO_CALLBACK(AppProperty, os_version, 2, kNANOOptional | kNANOString),
    NANO_CALLBACK(AppProperty, device_model, 3, kNANOOptional | kNANOString),
    NANO_CALLBACK(AppProperty, language, 4, kNANOOptional | kNANOString),
    NANO_CALLBACK(AppProperty, bundle_id, 5, kNANOOptional | kNANOString),
    NANO_SCALAR(AppProperty, from_app_store, 6, kNANOBool),
    NANO_SCALAR(AppProperty, client_version, 7, kNANOInt64))

// ClientProperty
NANO_MESSAGE(ClientProperty, true,
    NANO_CALLBACK(ClientProperty, sdk_name, 1, kNANOOptional | kNANOString),
    NANO_CALLBACK(ClientProperty, diversion_hash, 2, kNANOOptional | kNANOString),
    NANO_SCALAR(ClientProperty, sdk_version, 3, kNANOInt64),
    NANO_CALLBACK(ClientProperty, app_id, 4, kNANOOptional | kNANOString),
    NANO_ITEMS(ClientProperty, custom_properties, 5, CustomProperty))

// CustomProperty
NANO_MESSAGE(CustomProperty, false,
    NANO_CALLBACK(CustomProperty, name, 1, kNANOOptional | kNANOString),
    NANO_CALLBACK(CustomProperty, value, 2, kNANOOptional | kNANOString))

// Experiment
NANO_MESSAGE(Experiment, true,
    NANO_SCALAR(Experiment, experiment_id, 1, kNANOInt32),
    NANO_ITEMS(Experiment, flags, 2, Flag))

// ExperimentRequest
NANO_MESSAGE(ExperimentRequest, true,
    NANO_CHILD(ExperimentRequest, app_property, 1, AppProperty),
    NANO_ITEMS(ExperimentRequest, client_properties, 2, ClientProperty))

// ExperimentResponse
NANO_MESSAGE(ExperimentResponse, true,
    NANO_ITEMS(ExperimentResponse, snapshots, 1, Snapshot),
    NANO_ITEMS(ExperimentResponse, sdk_responses, 2, SdkResponse))

// Flag
NANO_MESSAGE(Flag, false,
    NANO_CALLBACK(Flag, name, 1, kNANOOptional | kNANOString),
    NANO_SCALAR(Flag, int_value, 2, kNANOInt64),
    NANO_CALLBACK(Flag, string_value, 3, kNANOOptional | kNANOString),
    NANO_SCALAR(Flag, double_value, 4, kNANODouble),
    NANO_SCALAR(Flag, bool_value, 5, kNANOBool))

// SdkResponse
NANO_MESSAGE(SdkResponse, true,
    NANO_CALLBACK(SdkResponse, sdk_name, 1, kNANOOptional | kNANOString),
    NANO_SCALAR(SdkResponse, status, 2, kNANOEnum),
    NANO_CHILD(SdkResponse, snapshot, 3, Snapshot))

// Snapshot
NANO_MESSAGE(Snapshot, true,
    NANO_CALLBACK(Snapshot, sdk_name, 1, kNANOOptional | kNANOString),
    NANO_ITEMS(Snapshot, experiments, 2, Experiment))

#undef NANO_MESSAGE
#undef NANO_ITEMS
#undef NANO_CHILD
#undef NANO_CALLBACK
#undef NANO_SCALAR

const NANOMessageSchema* const kNANOMessageSchemas[] = {
    &kAPMPBAudienceSchema,
    &kAPMPBAudienceLeafFilterResultSchema,
    &kAPMPBDynamicFilterResultTimestampSchema,
    &kAPMPBEventSchema,
    &kAPMPBEventConfigSchema,
    &kAPMPBEventFilterSchema,
    &kAPMPBEventParamSchema,
    &kAPMPBFilterSchema,
    &kAPMPBMeasurementBatchSchema,
    &kAPMPBMeasurementBundleSchema,
    &kAPMPBMeasurementConfigSchema,
    &kAPMPBNumberFilterSchema,
    &kAPMPBProgramSchema,
    &kAPMPBPropertyFilterSchema,
    &kAPMPBResultDataSchema,
    &kAPMPBRuntimeEntitySchema,
    &kAPMPBSequenceFilterResultTimestampSchema,
    &kAPMPBSettingSchema,
    &kAPMPBStringFilterSchema,
    &kAPMPBUserAttributeSchema,
    &kAPMPBAppPropertySchema,
    &kAPMPBClientPropertySchema,
    &kAPMPBCustomPropertySchema,
    &kAPMPBExperimentSchema,
    &kAPMPBExperimentRequestSchema,
    &kAPMPBExperimentResponseSchema,
    &kAPMPBFlagSchema,
    &kAPMPBSdkResponseSchema,
    &kAPMPBSnapshotSchema,
};
// Measured from the table itself, 29 rows now, so a new row changes the count without further
// work. The rows are written by hand, and a forgotten one still compiles: the message keeps its
// schema and its class, but NANOSchemaForDescriptor answers null for its descriptor. A new message
// therefore takes an extern declaration and an alias in APMPBMessages.h, a NANO_MESSAGE catalogue
// above and a row in the table.
const size_t kNANOMessageSchemaCount = std::size(kNANOMessageSchemas);

// Goes from a nanopb descriptor back to the catalogue built over it, the reverse of reading a
// schema's descriptor member. It compares addresses, not contents: each catalogue stores the
// address of its generated descriptor object, so the caller has to pass that very object, and a
// copy with equal contents is not found. The order of the rows does not affect the answer, because
// each message has a descriptor of its own. The result points at an object with static storage:
// the caller must not free it and may keep it while the process runs.
const NANOMessageSchema* NANOSchemaForDescriptor(const pb_msgdesc_s* descriptor) {
  // A plain walk from the first row: the descriptor of Audience is found at the first comparison,
  // that of EventParam at the seventh and that of Snapshot at the 29th, and an unknown one costs
  // all 29. Each row is the address of an object, so schema is not null here and its descriptor
  // can be read without a test. Nothing is written, so the walk needs no lock.
  for (const NANOMessageSchema* schema : kNANOMessageSchemas) {
    // The first match is the only one: NANO_MESSAGE forms the names of the schema and of its
    // descriptor from the same M, so apmpb_Event_msg, for example, occurs in kAPMPBEventSchema and
    // in no other catalogue.
    if (schema->descriptor == descriptor) return schema;
  }
  // Reached for a descriptor outside the table, and also for a null one, since a stored descriptor
  // is the address of an object and equals no null pointer. Callers have to test the answer before
  // they read slotCount or fields from it.
  return nullptr;
}

}  // namespace tessera::measurement
