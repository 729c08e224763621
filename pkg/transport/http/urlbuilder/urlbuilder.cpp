/*
 * Collects the pieces of a URL in one object and joins them when String is called. The same object
 * is handed back through a different interface at each step, so the compiler limits which step may
 * follow. Setters validate through Check, which keeps the first error and turns later steps into
 * no-ops. Text without query parameters is returned as joined; with parameters it goes through
 * WithQuery, which parses and re-encodes it.
 */
#include "pkg/transport/http/urlbuilder/urlbuilder.h"

#include <map>

#include "pkg/transport/http/urlbuilder/urltext.h"

namespace kova::transport::http::urlbuilder {

// The static is built on the first call, so the errors do not depend on the order in which globals
// are initialised, and later calls return the same object.
#define KOVA_URL_ERROR(Name, Text)                    \
  const errors::error& Name() {                       \
    static const errors::error e = errors::New(Text); \
    return e;                                         \
  }
KOVA_URL_ERROR(ErrHostRequired, "host required")
KOVA_URL_ERROR(ErrPortRequired, "port required")
KOVA_URL_ERROR(ErrAddrRequired, "addr required")
KOVA_URL_ERROR(ErrAddrFormat, "addr must be in format `host:port`")
KOVA_URL_ERROR(ErrRouteRequired, "route required")
KOVA_URL_ERROR(ErrRouteLeadingSlash, "route must be leading with `/`")
KOVA_URL_ERROR(ErrReplaceRequired, "replace values required")
KOVA_URL_ERROR(ErrQueryKeyRequired, "query key required")
#undef KOVA_URL_ERROR

namespace {

// The one record behind every step interface.
class query final : public Builder, public portBuilder, public routeBuilder, public rqs, public qs {
 public:
  Builder& WithHTTPS() override {
    if (!err_) schema_ = "https";
    return *this;
  }

  portBuilder& Host(std::string_view host) override {
    if (Check(!host.empty(), ErrHostRequired())) host_ = host;
    return *this;
  }

  routeBuilder& Port(std::string_view port) override {
    if (Check(!port.empty(), ErrPortRequired())) port_ = port;
    return *this;
  }

  routeBuilder& Addr(std::string_view addr) override {
    // Tested apart from the format, so that an empty address gets its own error.
    if (!Check(!addr.empty(), ErrAddrRequired())) return *this;
    const auto colon = addr.find(':');
    const bool one_colon = colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos;
    if (Check(one_colon, ErrAddrFormat())) {
      host_ = addr.substr(0, colon);
      port_ = addr.substr(colon + 1);
    }
    return *this;
  }

  rqs& Route(std::string_view route) override {
    // The order matters: front() on an empty view is undefined, and the && keeps it from being
    // reached.
    if (Check(!route.empty(), ErrRouteRequired()) && Check(route.front() == '/', ErrRouteLeadingSlash())) {
      route_ = route;
    }
    return *this;
  }

  rqs& Replace(std::string_view old_text, std::string_view new_text) override {
    if (Check(!old_text.empty() && !new_text.empty(), ErrReplaceRequired())) {
      replace_.insert_or_assign(std::string(old_text), std::string(new_text));
    }
    return *this;
  }

  qs& Query(std::string_view key, std::string_view value) override {
    // The value is tested first, so an empty value is skipped without an error even when the key
    // is empty too.
    if (!value.empty() && Check(!key.empty(), ErrQueryKeyRequired())) {
      query_.insert_or_assign(std::string(key), std::string(value));
    }
    return *this;
  }

  errors::Result<std::string> String() const override {
    if (err_) return err_;
    // Works on a copy, so route_ keeps its placeholders and String can be called again.
    std::string route = route_;
    // Replacements run in the map's key order, not call order, and each sees the result of those
    // before it. With a to b and b to c, "/a/b" becomes "/b/b" and then "/c/b".
    for (const auto& [old_text, new_text] : replace_) {
      if (const auto at = route.find(old_text); at != std::string::npos) route.replace(at, old_text.size(), new_text);
    }
    std::string text = schema_ + "://" + host_ + ":" + port_ + route;
    if (query_.empty()) return text;
    return WithQuery(text, query_);
  }

 private:
  // Records `err` unless an error is already recorded; true when the step may go on.
  bool Check(bool ok, const errors::error& err) {
    if (err_) return false;
    if (!ok) err_ = err;
    return ok;
  }

  std::string schema_ = "http";
  std::string host_;
  std::string port_;
  std::string route_;
  std::map<std::string, std::string> replace_;
  std::map<std::string, std::string> query_;
  errors::error err_;
};

}  // namespace

std::unique_ptr<Builder> New() { return std::make_unique<query>(); }

}  // namespace kova::transport::http::urlbuilder
