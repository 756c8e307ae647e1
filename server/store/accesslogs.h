#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/times.h"
#include "server/models/models.h"

namespace qor::store {

// The console's log filter; empty fields don't filter. Text fields match as
// substrings (ip, ua, rule, country, keyword in user_agent or path) or whole
// (client_id, action); time bounds are inclusive.
struct LogFilter {
  std::string ip;
  std::string client_id;
  std::string action;
  std::string ua;
  std::string rule;
  std::optional<int64_t> port;
  std::string country;
  std::string keyword;
  std::optional<Time> from, to;
};

// IPv4 records of all time, and those with action "allow" and "block".
struct LogTotals {
  int64_t total = 0;
  int64_t allow = 0;
  int64_t block = 0;
};

// Records in a time span, and of those the ones with action "block".
struct LogCounts {
  int64_t total = 0;
  int64_t block = 0;
};

struct AddressCount {
  std::string ip;
  int64_t total = 0;
};

struct AddressGroup {
  std::string ip;
  int64_t total = 0, allow = 0, block = 0;
  std::string last_seen;  // the newest record's stored time text
};

struct UserAgentCount {
  std::string user_agent;
  int64_t total = 0;
  std::string last_seen;  // stored time text
};

struct RegionCount {
  std::string country, province, city, district;
  int64_t total = 0;
  std::string last_seen;  // stored time text
};

struct CountryCount {
  std::string country;
  int64_t total = 0;
};

// The records of one local hour.
struct HourCount {
  Time start;  // the start of the hour
  int64_t allow = 0, block = 0, total = 0;
};

// One page of a listing and the number of records the filter matches; each
// fails on its own.
struct LogPage {
  Result<int64_t> total;
  Result<std::vector<models::AccessLog>> list;  // newest first
  // How a backend that chooses among ways of answering found them, one
  // name per way, for tests that must see each taken.
  std::vector<std::string> plans = {};
};

// One address's records for an analysis.
struct AddressHistory {
  int64_t total = 0;
  int64_t blocks = 0;
  std::vector<models::AccessLog> recent;  // newest first
};

// The access records agents report, with the summaries kept beside them so
// that figures over the whole history answer without reading it. Every
// listing and count for display or analysis covers IPv4 sources only (no
// ':' in the address), unless stated otherwise.
class AccessLogStore {
 public:
  virtual ~AccessLogStore() = default;

  // Stores the batches, and their part of the summaries, in one
  // transaction; on success the rows carry their ids and times, on failure
  // nothing of them is stored. The batches must be newer than every record
  // stored before. Meant for the one log writer, which makes at most
  // ConcurrentAppends() calls at a time.
  virtual Result<void> Append(std::span<std::vector<models::AccessLog>* const> batches) = 0;
  // How many Append calls may run side by side: 1 where the database takes
  // one writer at a time.
  virtual int ConcurrentAppends() const { return 1; }

  // Retention: removes the records created before `cutoff` (any source),
  // or all of them, with their part of the summaries, in one transaction.
  virtual Result<void> DeleteBefore(Time cutoff) = 0;
  virtual Result<void> DeleteAll() = 0;

  // Newest first.
  virtual Result<std::vector<models::AccessLog>> List(const LogFilter& filter, int64_t limit, int64_t offset) = 0;
  virtual Result<int64_t> Count(const LogFilter& filter) = 0;
  // Count and List in one; a backend may share their work.
  virtual LogPage Page(const LogFilter& filter, int64_t limit, int64_t offset) {
    return {Count(filter), List(filter, limit, offset)};
  }
  virtual Result<std::vector<models::AccessLog>> Recent(int64_t limit) = 0;

  virtual Result<LogTotals> Totals() = 0;
  // Records created at or after `from`.
  virtual Result<LogCounts> CountSince(Time from) = 0;
  // Distinct source addresses of all time.
  virtual Result<int64_t> UniqueAddresses() = 0;
  // Distinct source addresses of the UTC day of `day` and later.
  virtual Result<int64_t> UniqueAddressesFrom(Time day) = 0;
  // The `limit` (at least 1) largest groups by source address of the UTC
  // day of `day` and later, largest first.
  virtual Result<std::vector<AddressCount>> TopAddressesFrom(Time day, int limit) = 0;
  // The records created at or after `since`, grouped by source address: the
  // `limit` largest groups, largest first.
  virtual Result<std::vector<AddressGroup>> AddressGroupsSince(Time since, int limit) = 0;
  virtual Result<std::vector<UserAgentCount>> TopUserAgents(int limit) = 0;
  virtual Result<std::vector<RegionCount>> TopRegions(int limit) = 0;
  // The `hours` (at least 1) local hours up to the one `now` falls in,
  // oldest first, each with its records (zeros for an hour without any);
  // the cost follows the number of hours, not of records.
  virtual Result<std::vector<HourCount>> CountByHour(Time now, int hours) = 0;

  // For the analyses.
  virtual Result<AddressHistory> History(const std::string& ip, int64_t recent) = 0;
  // Records of every source with a country other than "" and "-", grouped
  // by country, largest first.
  virtual Result<std::vector<CountryCount>> TopCountries(int limit) = 0;

  // For automatic blocking: the records of each of `ips` created at or after
  // `since`, of `action` only when given, leaving out those reported by the
  // agents `except_clients` names (client_id texts) (any source form;
  // addresses with no record are absent).
  virtual Result<std::unordered_map<std::string, int64_t>> CountBySource(
      const std::vector<std::string>& ips, Time since, const std::optional<std::string>& action,
      const std::vector<std::string>& except_clients) = 0;
};

}  // namespace qor::store
