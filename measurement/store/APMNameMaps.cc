/*
 * Holds the fixed name tables and turns internal names back into readable text for log lines. The
 * tables are function-local statics, built on first call and returned by reference, so the
 * references stay good for later use. Lookups by public name use the map's key, while the
 * description functions search the values the other way round. The parameter description builds on
 * these, resolving each name through the parameter map and error codes through the code table.
 */
#include "measurement/store/APMNameMaps.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "platform/runtime/Runtime.h"

namespace tessera {

// Two public names may share one internal name, as "ga_campaign" and "vevivide_campaign" do with
// "_cmp", but a public name can stand here once: the map would silently drop a second pair with
// the same key.
const APMNameMap& APMEventNameMap() {
  static const APMNameMap map = {
      {"adunit_exposure", "_xu"}, {"ad_activeview", "_aa"}, {"ad_click", "_ac"}, {"ad_exposure", "_xa"},
      {"ad_impression", "_ai"}, {"ad_query", "_aq"}, {"ad_reward", "_ar"}, {"app_background", "_ab"},
      {"app_clear_data", "_cd"}, {"app_exception", "_ae"}, {"app_remove", "_ui"}, {"app_store_refund", "_asr"},
      {"app_store_subscription_cancel", "_asse"}, {"app_store_subscription_convert", "_assc"},
      {"app_store_subscription_renew", "_assr"}, {"app_update", "_au"}, {"app_upgrade", "_ug"}, {"error", "_err"},
      {"vevivide_campaign", "_cmp"}, {"first_open", "_f"}, {"first_visit", "_v"}, {"ga_campaign", "_cmp"},
      {"ga_extra_parameter", "_ep"}, {"in_app_purchase", "_iap"}, {"notification_dismiss", "_nd"},
      {"notification_foreground", "_nf"}, {"notification_open", "_no"}, {"notification_receive", "_nr"},
      {"os_update", "_ou"}, {"screen_view", "_vs"}, {"session_start", "_s"}, {"session_start_with_rollout", "_ssr"},
      {"user_engagement", "_e"}};
  return map;
}

// The one pair here also stands in the full event map, so a change to either must be made in both.
const APMNameMap& APMAdEventNameMap() {
  static const APMNameMap map = {{"ad_impression", "_ai"}};
  return map;
}

// Internal names are unique only within their own kind: "_ai" is "ad_unit_id" here but
// "ad_impression" among the events. A caller must therefore pick the map that fits the name it
// holds.
const APMNameMap& APMEventParameterNameMap() {
  static const APMNameMap map = {
      {"ad_event_id", "_aeid"}, {"ad_unit_id", "_ai"}, {"app_in_background", "_aib"},
      {"deferred_analytics_collection", "_dac"}, {"engagement_time_msec", "_et"}, {"exposure_time", "_xt"},
      {"vevivide_conversion", "_c"}, {"vevivide_debug", "_dbg"}, {"vevivide_error", "_err"},
      {"vevivide_error_length", "_el"}, {"vevivide_error_value", "_ev"}, {"vevivide_event_origin", "_o"},
      {"vevivide_feature_rollouts", "_ffr"}, {"vevivide_previous_class", "_pc"}, {"vevivide_previous_id", "_pi"},
      {"vevivide_previous_screen", "_pn"}, {"vevivide_realtime", "_r"}, {"vevivide_screen", "_sn"},
      {"vevivide_screen_class", "_sc"}, {"vevivide_screen_id", "_si"}, {"ga_conversion", "_c"}, {"ga_debug", "_dbg"},
      {"ga_dedupe_id", "_did"}, {"ga_error", "_err"}, {"ga_error_length", "_el"}, {"ga_error_value", "_ev"},
      {"ga_event_id", "_eid"}, {"ga_event_name", "_en"}, {"ga_event_origin", "_o"}, {"ga_extra_params_ct", "_epc"},
      {"ga_group_name", "_gn"}, {"ga_index", "_i"}, {"ga_list_length", "_ll"}, {"ga_previous_class", "_pc"},
      {"ga_previous_id", "_pi"}, {"ga_previous_screen", "_pn"}, {"ga_realtime", "_r"}, {"ga_screen", "_sn"},
      {"ga_screen_class", "_sc"}, {"ga_screen_id", "_si"}, {"message_id", "_nmid"}, {"message_name", "_nmn"},
      {"message_time", "_nmt"}, {"message_tracking_id", "_nmtid"}, {"message_type", "_nmc"},
      {"message_device_time", "_ndt"}, {"previous_app_version", "_pv"}, {"previous_first_open_count", "_pfo"},
      {"previous_vad_app_id", "_pgmp"}, {"previous_os_version", "_po"}, {"session_id", "_sid"},
      {"session_number", "_sno"}, {"topic", "_nt"}, {"update_with_analytics", "_uwa"}};
  return map;
}

const APMNameMap& APMUserPropertyNameMap() {
  static const APMNameMap map = {
      {"vevivide_last_notification", "_ln"}, {"first_open_after_install", "_fi"}, {"first_open_time", "_fot"},
      {"ga_session_id", "_sid"}, {"ga_session_number", "_sno"}, {"last_advertising_id_reset", "_lair"},
      {"last_deep_link_referrer", "_ldl"}, {"lifetime_user_engagement", "_lte"}, {"session_user_engagement", "_se"},
      {"user_id", "_id"}};
  return map;
}

// Covers every code from 0 to 23, including those without an enum constant, such as 1 and 6. A
// code added to the enum needs its name here, or the parameter description shows the bare number.
const std::map<int64_t, std::string>& APMErrorCodeNames() {
  static const std::map<int64_t, std::string> names = {
      {0, "NoError"}, {1, "InvalidVADAppID"}, {2, "InvalidEventName"}, {3, "InvalidParameterName"},
      {4, "InvalidParameterValue"}, {5, "ParameterLimitReached"}, {6, "InvalidUserPropertyName"},
      {7, "UserPropertyValueTooLong"}, {8, "EventLimitReached"}, {9, "UserPropertyLimitReached"},
      {10, "ConversionEventLimitReached"}, {11, "EventIsBlacklisted"}, {12, "UserPropertyIsBlacklisted"},
      {13, "EventNameIsReserved"}, {14, "ParameterNameIsReserved"}, {15, "UserPropertyNameIsReserved"},
      {16, "PublicEventLimitReached"}, {17, "TooManyExtraParamEvents"}, {18, "ValueIsNotNumeric"},
      {19, "CurrencyCodeIsMissingOrInvalid"}, {20, "InvalidArrayParamName"}, {21, "InvalidArrayParamEventName"},
      {22, "InvalidArrayParamNesting"}, {23, "CustomParamsInArrayElement"}};
  return names;
}

namespace {

// Compares whole names exactly, with case. The array sizes below must match the number of names
// listed: a larger size would leave empty entries at the end, and an empty name would then be
// found.
template <size_t N>
bool isIn(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool APMIsEcommerceEventName(std::string_view name) {
  static constexpr std::array<std::string_view, 20> kNames = {
      "add_payment_info", "add_shipping_info", "add_to_cart", "add_to_wishlist", "begin_checkout",
      "purchase", "refund", "remove_from_cart", "select_item", "select_promotion",
      "view_cart", "view_item", "view_item_list", "view_promotion", "ecommerce_purchase",
      "checkout_progress", "purchase_refund", "select_content", "set_checkout_option", "view_search_results"};
  return isIn(kNames, name);
}

bool APMIsItemParameterName(std::string_view name) {
  static constexpr std::array<std::string_view, 33> kNames = {
      "affiliation", "coupon", "creative_name", "creative_slot", "currency", "discount", "index",
      "item_id", "item_brand", "item_category", "item_category2", "item_category3", "item_category4",
      "item_category5", "item_list_name", "item_list_id", "item_name", "item_variant", "location_id",
      "payment_type", "price", "promotion_id", "promotion_name", "quantity", "shipping", "shipping_tier",
      "tax", "transaction_id", "value", "checkout_step", "checkout_option", "item_list", "item_location_id"};
  return isIn(kNames, name);
}

// The set mixes public and internal forms, and no mapping is done first: "_iap" answers true,
// while its public form "in_app_purchase" answers false.
bool APMIsPurchaseEventName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"ecommerce_purchase", "_f", "_iap", "purchase",
                                                             "refund"};
  return isIn(kNames, name);
}

bool APMIsPublicName(std::string_view name) {
  // Must come before front(), which is undefined on an empty view.
  if (name.empty()) {
    APMProcessMonitor()->log(2, 18003, "Cannot check the name. Name is empty");
    return false;
  }
  return name.front() != '_';
}

bool APMIsNotErrorEventName(std::string_view name) { return name != "_err"; }

namespace {

// Public names are shown only where someone reads the console with the
// public interface at hand.
bool showsPublicNames() {
  return APMProcessMonitor()->isDebugModeEnabled() && runtime::lookUpClass("RUDAnalytics") != nullptr;
}

}  // namespace

// The empty check stands before APMIsPublicName so that describing an empty name does not log
// 18003. The debug mode and class lookup come last, so public names return without them.
std::string APMNameDescription(std::string_view name, const APMNameMap& map) {
  if (name.empty() || map.empty() || APMIsPublicName(name) || !showsPublicNames()) return std::string(name);
  const std::string* publicName = nullptr;
  // The map is keyed by public name, so finding an internal one takes a walk over the entries in
  // key order. For "_cmp" the walk meets "ga_campaign" first and stops, giving "ga_campaign
  // (_cmp)". For "_ffr" the sole match is "vevivide_feature_rollouts", so the walk runs to the end
  // and keeps it.
  for (const auto& [candidate, internal] : map) {
    if (internal != name) continue;
    publicName = &candidate;
    // Both prefixed forms name the same thing; the plain one reads better.
    if (!candidate.starts_with("vevivide_")) break;
  }
  if (!publicName) return std::string(name);
  return *publicName + " (" + std::string(name) + ")";
}

std::string APMEventNameDescription(std::string_view name) { return APMNameDescription(name, APMEventNameMap()); }

std::string APMParameterNameDescription(std::string_view name) {
  return APMNameDescription(name, APMEventParameterNameMap());
}

std::string APMUserPropertyNameDescription(std::string_view name) {
  // Tested ahead of the map because the text after the prefix varies, so no fixed entry could
  // match it. Returning here also makes the result independent of debug mode.
  if (name.starts_with("_exp_")) return "experiment_id (" + std::string(name) + ")";
  return APMNameDescription(name, APMUserPropertyNameMap());
}

std::string APMParametersDescription(const APMParameters& parameters) {
  // Outside debug mode the names stay internal and error codes stay numbers. The values are
  // unwrapped to plain objects so that the dictionary can describe them itself.
  if (!APMProcessMonitor()->isDebugModeEnabled()) {
    foundation::Value::Dictionary plain;
    for (const auto& [name, value] : parameters) plain.emplace(name, value.object());
    return foundation::Value(std::move(plain)).description();
  }
  std::vector<std::string> lines;
  lines.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    std::string shown = value.description();
    // Only an integer can be looked up as a code. With value 3 the text "3" becomes
    // "InvalidParameterName (3)"; a code the table lacks keeps its number alone.
    if (name == "_err" && value.isInt64()) {
      auto code = APMErrorCodeNames().find(value.int64Value());
      if (code != APMErrorCodeNames().end()) shown = code->second + " (" + shown + ")";
    }
    lines.push_back("    " + APMParameterNameDescription(name) + " = " + shown + ";\n");
  }
  // Whole lines are compared, so the order follows the display names: "_si" shown as "ga_screen_id
  // (_si)" sorts under "g", not under "_". Lines that differ only in case keep the order in which
  // the parameters were walked.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      // The cast is needed because tolower is undefined for negative values, which a plain char
      // can hold for bytes outside ASCII.
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  });
  std::string text = "{\n";
  for (const std::string& line : lines) text += line;
  return text + "}";
}

}  // namespace tessera
