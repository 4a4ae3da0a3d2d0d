/*
 * Assembles an address as plain text, path pieces first and query values after them, and parses it
 * only in URL(). Pieces go in as given unless they pass through escapeString().
 */
#include "crash/settings/CRSURLBuilder.h"

#include "crash/capture/CRSUtilities.h"

namespace tessera {

CRSURLBuilder CRSURLBuilder::URLWithBase(std::string base) { return CRSURLBuilder(std::move(base)); }

void CRSURLBuilder::appendComponent(const std::string& component) {
  if (component.empty()) {
    CRSErrorLog("URLBuilder parameter component must not be empty");
    return;
  }
  URLString_ += component;
}

std::string CRSURLBuilder::escapeString(const std::string& text) {
  return foundation::percentEncode(text, foundation::UrlCharacterSet::queryAllowed());
}

void CRSURLBuilder::escapeAndAppendComponent(const std::string& component) {
  appendComponent(escapeString(component));
}

void CRSURLBuilder::appendValue(const foundation::Value& value, const std::string& forQueryParam) {
  if (value.isNull()) return;
  // The count picks the separator: the first value present gets "?", later ones "&", and a null
  // value skipped above does not count.
  URLString_ += queryParams_ == 0 ? "?" : "&";
  ++queryParams_;
  URLString_ += forQueryParam + "=";
  escapeAndAppendComponent(value.isString() ? value.asString() : value.description());
}

std::optional<foundation::Url> CRSURLBuilder::URL() const { return foundation::Url::fromString(URLString_); }

}  // namespace tessera
