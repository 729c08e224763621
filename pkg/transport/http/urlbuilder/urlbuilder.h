#pragma once
// Builds an absolute URL step by step: New, optionally WithHTTPS, Host and Port or Addr, Route,
// any number of Replace, any number of Query, then String. A failing step records its error,
// later steps do nothing and String reports the first error with an empty text.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace kova::transport::http::urlbuilder {

class qs {
 public:
  virtual ~qs() = default;
  // An empty value leaves the URL unchanged; a later value for the same key replaces the earlier.
  virtual qs& Query(std::string_view key, std::string_view value) = 0;
  virtual errors::Result<std::string> String() const = 0;
};

class rqs {
 public:
  virtual ~rqs() = default;
  virtual qs& Query(std::string_view key, std::string_view value) = 0;
  // Replaces the first occurrence of `old_text` in the route when the URL is formed.
  virtual rqs& Replace(std::string_view old_text, std::string_view new_text) = 0;
  virtual errors::Result<std::string> String() const = 0;
};

class routeBuilder {
 public:
  virtual ~routeBuilder() = default;
  virtual rqs& Route(std::string_view route) = 0;
};

class portBuilder {
 public:
  virtual ~portBuilder() = default;
  virtual routeBuilder& Port(std::string_view port) = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  // "host:port"; exactly one colon.
  virtual routeBuilder& Addr(std::string_view addr) = 0;
  virtual portBuilder& Host(std::string_view host) = 0;
  virtual Builder& WithHTTPS() = 0;
};

// A builder for one URL, with the scheme "http".
std::unique_ptr<Builder> New();

// The step errors; each is one value for the whole process, so callers may compare them.
const errors::error& ErrHostRequired();
const errors::error& ErrPortRequired();
const errors::error& ErrAddrRequired();
const errors::error& ErrAddrFormat();
const errors::error& ErrRouteRequired();
const errors::error& ErrRouteLeadingSlash();
const errors::error& ErrReplaceRequired();
const errors::error& ErrQueryKeyRequired();

}  // namespace kova::transport::http::urlbuilder
