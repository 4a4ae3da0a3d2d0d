/*
 * Describes the app and device for a fetch: versions, country, language and time zone. The same
 * getters feed the request body and the context that RCNMakeDeviceContext captures after a
 * successful fetch. RCNDeviceContextChanged later compares that stored context with fresh values,
 * so both functions have to keep the same keys and sources. The language is not passed on as the
 * system gives it but mapped to an identifier from the locale table.
 */
#include "remoteconfig/RCNDevice.h"

#include <algorithm>
#include <cctype>

#include "platform/system/Bundle.h"
#include "platform/system/Device.h"
#include "support/utilities/RULAppEnvironmentUtil.h"

namespace tessera {
namespace {

// A key that is missing or holds something other than a string gives nullopt, which callers treat
// as an unknown value.
std::optional<std::string> infoString(const char* key) {
  foundation::Value value = system::Bundle::main()->objectForInfoDictionaryKey(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

// "fr-CA", "fr_CA" -> "fr_ca": the form two identifiers are compared in.
std::string normalised(const std::string& identifier) {
  std::string out;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char c : identifier) out += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the part before the first separator, so "zh-Hant-TW" gives "zh". Without a separator, find
// returns npos and substr keeps the whole text.
std::string languageOf(const std::string& identifier) {
  const std::string n = normalised(identifier);
  return n.substr(0, n.find('_'));
}

}  // namespace

std::optional<std::string> RCNCurrentAppVersion() { return infoString("CFBundleShortVersionString"); }

std::optional<std::string> RCNCurrentAppBuild() { return infoString("CFBundleVersion"); }

std::string RCNSDKVersionText() { return "RUDRemoteConfig_VERSION"; }

// Takes the part between the first and second underscore in lower case: "fr_CA" gives "ca" and
// "zh-Hans_CN" gives "cn". No underscore, or nothing after it, gives nullopt.
std::optional<std::string> RCNCurrentCountryCode() {
  const std::string locale = system::localeIdentifier();
  const size_t underscore = locale.find('_');
  if (underscore == std::string::npos) return std::nullopt;
  std::string country = locale.substr(underscore + 1);
  country = country.substr(0, country.find('_'));
  if (country.empty()) return std::nullopt;
  for (char& c : country) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return country;
}

// Built once on first use and never destroyed, so the returned reference stays valid even while
// other statics are torn down at exit.
const std::map<std::string, std::vector<std::string>>& RCNLocaleGroupTable() {
  // Language matching uses the identifiers on the right, not the group keys. Order counts within a
  // group, since the first match wins: "ko-KR" finds "ko_KR" before its hyphenated twin.
  static const auto* table = new std::map<std::string, std::vector<std::string>>{
      {"sq", {"sq_AL"}},
      {"be", {"be_BY"}},
      {"bg", {"bg_BG"}},
      {"ca", {"ca", "ca_ES"}},
      {"hr", {"hr", "hr_HR"}},
      {"cs", {"cs", "cs_CZ"}},
      {"da", {"da", "da_DK"}},
      {"et", {"et_EE"}},
      {"fi", {"fi", "fi_FI"}},
      {"he", {"he", "iw_IL"}},
      {"hi", {"hi_IN"}},
      {"hu", {"hu", "hu_HU"}},
      {"is", {"is_IS"}},
      {"id", {"id", "in_ID", "id_ID"}},
      {"ga", {"ga_IE"}},
      {"ko", {"ko", "ko_KR", "ko-KR"}},
      {"lv", {"lv_LV"}},
      {"lt", {"lt_LT"}},
      {"mk", {"mk_MK"}},
      {"ms", {"ms_MY"}},
      {"mt", {"mt_MT"}},
      {"pl", {"pl", "pl_PL", "pl-PL"}},
      {"ro", {"ro", "ro_RO"}},
      {"ru", {"ru_RU", "ru", "ru_BY", "ru_KZ", "ru-RU"}},
      {"sk", {"sk", "sk_SK"}},
      {"sl", {"sl_SI"}},
      {"sv", {"sv", "sv_SE", "sv-SE"}},
      {"tr", {"tr", "tr-TR", "tr_TR"}},
      {"uk", {"uk", "uk_UA"}},
      {"vi", {"vi", "vi_VN"}},
      {"ar", {"ar",    "ar_DZ", "ar_BH", "ar_EG", "ar_IQ", "ar_JO", "ar_KW", "ar_LB", "ar_LY", "ar_MA", "ar_OM",
              "ar_QA", "ar_SA", "ar_SD", "ar_SY", "ar_TN", "ar_AE", "ar_YE", "ar_GB", "ar-IQ", "ar_US"}},
      {"zh_Hans", {"zh_CN", "zh_SG", "zh-Hans"}},
      {"zh_Hant", {"zh_TW", "zh-Hant", "zh-TW"}},
      {"nl", {"nl", "nl_BE", "nl_NL", "nl-NL"}},
      {"en", {"en",    "en_AU", "en_CA", "en_IN", "en_IE", "en_MT", "en_NZ", "en_PH", "en_SG", "en_ZA",
              "en_GB", "en_US", "en_AE", "en-AE", "en_AS", "en-AU", "en_BD", "en-CA", "en_EG", "en_ES",
              "en_GB", "en-GB", "en_HK", "en_ID", "en-IN", "en_NG", "en-PH", "en_PK", "en-SG", "en-US"}},
      {"fr", {"fr", "fr_BE", "fr_CA", "fr_FR", "fr_LU", "fr_CH", "fr-CA", "fr-FR", "fr_MA"}},
      {"de", {"de", "de_AT", "de_DE", "de_LU", "de_CH", "de-DE"}},
      {"el", {"el", "el_CY", "el_GR"}},
      {"it", {"it", "it_IT", "it_CH", "it-IT"}},
      {"ja", {"ja", "ja_JP", "ja_JP_JP", "ja-JP"}},
      {"no", {"nb", "no_NO", "no_NO_NY", "nb_NO"}},
      {"pt_BR", {"pt_BR", "pt-BR"}},
      {"pt_PT", {"pt", "pt_PT", "pt-PT"}},
      {"sr", {"sr_BA", "sr_ME", "sr_RS", "sr_Latn_BA", "sr_Latn_ME", "sr_Latn_RS"}},
      {"es_ES", {"es", "es_ES", "es-ES"}},
      {"es_MX", {"es-MX", "es_MX", "es_US", "es-US"}},
      {"es_419", {"es_AR", "es_BO", "es_CL", "es_CO", "es_CR", "es_DO", "es_EC", "es_SV", "es_GT", "es_HN",
                  "es_NI", "es_PA", "es_PY", "es_PE", "es_PR", "es_UY", "es_VE", "es-AR", "es-CL", "es-CO"}},
      {"th", {"th", "th_TH", "th_TH_TH"}},
  };
  return *table;
}

std::vector<std::string> RCNSupportedLocales() {
  std::vector<std::string> all;
  // Groups come out in the map's sorted key order, not in the order written in the table, so
  // "es_419" precedes "es_ES". This decides which identifier is the first of a language.
  for (const auto& [group, identifiers] : RCNLocaleGroupTable()) all.insert(all.end(), identifiers.begin(), identifiers.end());
  return all;
}

std::string RCNCurrentLanguageCode() { return RCNCurrentLanguageCode(system::preferredLanguages()); }

// For each preferred language in order: an identifier equal to it, else the
// bare language, else the first identifier of that language.
std::string RCNCurrentLanguageCode(const std::vector<std::string>& preferredLanguages) {
  const std::vector<std::string> supported = RCNSupportedLocales();
  // All three passes run for one preference before the next is tried, so a loose match for the
  // first language beats an exact match for the second. With "sq-MK" then "fr-FR", no entry equals
  // "sq_mk" or "sq", and the third pass returns "sq_AL".
  for (const std::string& preferred : preferredLanguages) {
    const std::string wanted = normalised(preferred);
    for (const std::string& identifier : supported) {
      // Returns the table's own spelling, not the caller's: "fr-CA" comes back as "fr_CA", the
      // first entry that normalises to the same text.
      if (normalised(identifier) == wanted) return identifier;
    }
    const std::string language = languageOf(preferred);
    for (const std::string& identifier : supported) {
      if (normalised(identifier) == language) return identifier;
    }
    for (const std::string& identifier : supported) {
      if (languageOf(identifier) == language) return identifier;
    }
  }
  // Reached when no preferred language is in the table, and also for an empty list.
  return "en";
}

std::string RCNCurrentTimeZoneName() { return system::timeZoneName(); }

// Unknown values are left out instead of being stored empty. RCNDeviceContextChanged counts a
// missing version, build or system version as a change, but accepts a missing project identifier.
foundation::Value RCNMakeDeviceContext(const std::optional<std::string>& projectIdentifier) {
  foundation::Value context = foundation::Value::dictionary();
  if (auto version = RCNCurrentAppVersion()) context.set("app_version", *version);
  if (auto build = RCNCurrentAppBuild()) context.set("app_build", *build);
  const std::string os = RULAppEnvironmentUtil::systemVersion();
  if (!os.empty()) context.set("os_version", os);
  context.set("device_locale", RCNCurrentLanguageCode());
  if (projectIdentifier) context.set("VAD_project_Identifier", *projectIdentifier);
  return context;
}

bool RCNDeviceContextChanged(const foundation::Value& deviceContext,
                             const std::optional<std::string>& projectIdentifier) {
  // A value that isn't stored as a string, or that can't be read now, counts as different. An
  // empty context, as before the first success, therefore reports a change.
  auto differs = [&](const char* key, const std::optional<std::string>& current) {
    const foundation::Value& stored = deviceContext[key];
    return !stored.isString() || !current || stored.asString() != *current;
  };
  if (differs("app_version", RCNCurrentAppVersion()) || differs("app_build", RCNCurrentAppBuild()) ||
      differs("os_version", RULAppEnvironmentUtil::systemVersion()) ||
      differs("device_locale", RCNCurrentLanguageCode())) {
    return true;
  }
  // The project identifier is optional in the context, so its absence there means no change,
  // whatever the current identifier is. Once stored, it has to equal the current one.
  const foundation::Value& project = deviceContext["VAD_project_Identifier"];
  if (project.isNull()) return false;
  return !project.isString() || !projectIdentifier || project.asString() != *projectIdentifier;
}

}  // namespace tessera
