#pragma once

// The geo database (MaxMind DB format, .mmdb): the location of an address
// for access records, and the networks of a region for region rules.
// A database is read-only once opened; lookups may come from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"
#include "pkg/common/geo.h"

namespace qor::agent {

class GeoDatabase {
 public:
  static Result<std::unique_ptr<GeoDatabase>> Open(const std::string& path);
  virtual ~GeoDatabase() = default;
  // The location of an IPv4 address; empty country when unknown. Names are
  // as the region rules spell them (Chinese names without suffix where the
  // database carries them).
  virtual common::GeoLocation Lookup(std::string_view ipv4) const = 0;
  // Every IPv4 network ("a.b.c.d/n") whose location matches the geo pattern
  // (one or more single patterns joined by ","). A level the database does
  // not carry matches on the parts it does carry.
  virtual std::vector<std::string> Networks(std::string_view geo_pattern) const = 0;
  // False when the database carries only countries.
  virtual bool HasRegions() const = 0;
};

// The database used when client.yaml names none: the first existing file of
// the usual MaxMind and Debian locations, city databases before country ones
// (a country database cannot tell provinces apart); empty when there is none.
std::string DefaultGeoDatabasePath();

// The first of the candidates that is an existing regular file; empty if none.
std::string FirstExistingFile(const std::vector<std::string>& candidates);

}  // namespace qor::agent
