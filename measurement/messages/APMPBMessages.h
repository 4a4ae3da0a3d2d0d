// The 29 message classes of the measurement engine: 20 measurement messages
// (the upload batch and what it carries, the measurement configuration and
// its audience definitions) and 9 experiment messages (the experiment
// request, response and the per-SDK snapshot). Each is NANOMessage over its
// catalogue (NANOMessageBase.h); fields are addressed by slot through the
// accessors of NANOAccessors.h. The catalogues, slot by slot, are in
// APMPBMessages.cc.
//
// Thread-safety: see NANOMessageBase.h.
#pragma once

#include "measurement/messages/NANOAccessors.h"
#include "measurement/messages/NANOMessageBase.h"

namespace tessera::measurement {

// These declarations do three jobs. They give the schemas external linkage: a const object at
// namespace scope is otherwise private to its source file, so APMPBMessages.cc has to include this
// header before it defines them. They let a catalogue point at one defined further down, as
// Audience does with PropertyFilter and EventFilter. And they give the aliases below an object to
// name as template argument: the contents are not known here, only the identity, so each schema
// makes a NANOMessage class of its own.
extern const NANOMessageSchema kAPMPBAudienceSchema;
extern const NANOMessageSchema kAPMPBAudienceLeafFilterResultSchema;
extern const NANOMessageSchema kAPMPBDynamicFilterResultTimestampSchema;
extern const NANOMessageSchema kAPMPBEventSchema;
extern const NANOMessageSchema kAPMPBEventConfigSchema;
extern const NANOMessageSchema kAPMPBEventFilterSchema;
// This catalogue refers to itself: slot 5, kParamItems, is a repeated EventParam, so parameters
// can nest and code that walks them has to recurse. The declaration is needed even for that,
// because the fields array is compiled before the schema it points at.
extern const NANOMessageSchema kAPMPBEventParamSchema;
extern const NANOMessageSchema kAPMPBFilterSchema;
extern const NANOMessageSchema kAPMPBMeasurementBatchSchema;
extern const NANOMessageSchema kAPMPBMeasurementBundleSchema;
extern const NANOMessageSchema kAPMPBMeasurementConfigSchema;
extern const NANOMessageSchema kAPMPBNumberFilterSchema;
extern const NANOMessageSchema kAPMPBProgramSchema;
extern const NANOMessageSchema kAPMPBPropertyFilterSchema;
extern const NANOMessageSchema kAPMPBResultDataSchema;
// Also nested in itself, through slot 5. The entities are reached from a MeasurementConfig by way
// of slot 8, a list of Program messages, each of which holds its entities in slot 0.
extern const NANOMessageSchema kAPMPBRuntimeEntitySchema;
extern const NANOMessageSchema kAPMPBSequenceFilterResultTimestampSchema;
extern const NANOMessageSchema kAPMPBSettingSchema;
extern const NANOMessageSchema kAPMPBStringFilterSchema;
extern const NANOMessageSchema kAPMPBUserAttributeSchema;
extern const NANOMessageSchema kAPMPBAppPropertySchema;
extern const NANOMessageSchema kAPMPBClientPropertySchema;
extern const NANOMessageSchema kAPMPBCustomPropertySchema;
extern const NANOMessageSchema kAPMPBExperimentSchema;
extern const NANOMessageSchema kAPMPBExperimentRequestSchema;
// Snapshots occur at two depths: directly in the list of slot 0, and inside each SdkResponse of
// slot 1, whose own slot 2 embeds a single Snapshot.
extern const NANOMessageSchema kAPMPBExperimentResponseSchema;
extern const NANOMessageSchema kAPMPBFlagSchema;
extern const NANOMessageSchema kAPMPBSdkResponseSchema;
extern const NANOMessageSchema kAPMPBSnapshotSchema;

using APMPBAudience = NANOMessage<kAPMPBAudienceSchema>;
using APMPBAudienceLeafFilterResult = NANOMessage<kAPMPBAudienceLeafFilterResultSchema>;
using APMPBDynamicFilterResultTimestamp = NANOMessage<kAPMPBDynamicFilterResultTimestampSchema>;
using APMPBEvent = NANOMessage<kAPMPBEventSchema>;
using APMPBEventConfig = NANOMessage<kAPMPBEventConfigSchema>;
using APMPBEventFilter = NANOMessage<kAPMPBEventFilterSchema>;
using APMPBEventParam = NANOMessage<kAPMPBEventParamSchema>;
using APMPBFilter = NANOMessage<kAPMPBFilterSchema>;
using APMPBMeasurementBatch = NANOMessage<kAPMPBMeasurementBatchSchema>;
using APMPBMeasurementBundle = NANOMessage<kAPMPBMeasurementBundleSchema>;
using APMPBMeasurementConfig = NANOMessage<kAPMPBMeasurementConfigSchema>;
using APMPBNumberFilter = NANOMessage<kAPMPBNumberFilterSchema>;
using APMPBProgram = NANOMessage<kAPMPBProgramSchema>;
using APMPBPropertyFilter = NANOMessage<kAPMPBPropertyFilterSchema>;
using APMPBResultData = NANOMessage<kAPMPBResultDataSchema>;
using APMPBRuntimeEntity = NANOMessage<kAPMPBRuntimeEntitySchema>;
using APMPBSequenceFilterResultTimestamp = NANOMessage<kAPMPBSequenceFilterResultTimestampSchema>;
using APMPBSetting = NANOMessage<kAPMPBSettingSchema>;
using APMPBStringFilter = NANOMessage<kAPMPBStringFilterSchema>;
using APMPBUserAttribute = NANOMessage<kAPMPBUserAttributeSchema>;
using APMPBAppProperty = NANOMessage<kAPMPBAppPropertySchema>;
using APMPBClientProperty = NANOMessage<kAPMPBClientPropertySchema>;
using APMPBCustomProperty = NANOMessage<kAPMPBCustomPropertySchema>;
using APMPBExperiment = NANOMessage<kAPMPBExperimentSchema>;
using APMPBExperimentRequest = NANOMessage<kAPMPBExperimentRequestSchema>;
using APMPBExperimentResponse = NANOMessage<kAPMPBExperimentResponseSchema>;
using APMPBFlag = NANOMessage<kAPMPBFlagSchema>;
using APMPBSdkResponse = NANOMessage<kAPMPBSdkResponseSchema>;
using APMPBSnapshot = NANOMessage<kAPMPBSnapshotSchema>;

}  // namespace tessera::measurement
