#pragma once

// Reading the substring index of the access records (its schema and upkeep:
// server/store/sqlite/searchindex.h) for the "contains" filters of the log listing.

#include <optional>
#include <string>
#include <vector>

#include "server/store/sqlite/driver.h"
#include "server/store/accesslogs.h"

namespace qor::store::sqlite {

// The length, in pages, of an index list that its page directory can't
// tell: taken as long, so that such a list is neither the one read alone
// nor left out of a phrase's cost.
inline constexpr int64_t kUnknownPages = int64_t{1} << 32;

// The log search's thresholds: the sizes at which it turns from one way of
// answering to another (the "plans" the store reports with each page).
// Named here, and settable (QOR_SEARCH_PLANNER, see PlannerFromEnv), so
// that a test can cross every one of them with a file of a few thousand
// records.
struct SearchPlanner {
  // More stored values than this matching one filter: it selects too widely
  // for the index to be of use, and the records are read in time order.
  int64_t maxTerms = 200;
  // A list shorter than this many records is a rare trigram's.
  int64_t commonTrigram = 20'000;
  // Checking one record costs about as much as reading this many entries
  // of an index list.
  int64_t checkCost = 100;
  // Below this many matches a page is read by sorting them; from it on, by
  // reading the records newest first until the page is full.
  int64_t sortedMatches = 50'000;
  // The newest records are looked through this many times as far as there
  // are matches before the matches are read one by one.
  int64_t walkPerMatch = 50;
  // The records an index list holds per page, about.
  int64_t recordsPerPage = 1000;
  // Pages that end further than this are not looked for among the newest
  // records when the candidates are many.
  int64_t walkedPageEnd = 1000;
};

// The thresholds, with those QOR_SEARCH_PLANNER names changed: a list of
// name=value separated by commas (max_terms, common_trigram, check_cost,
// sorted_matches, walk_per_match, records_per_page, walked_page_end). A
// name it doesn't know, or a value that is not a positive number, leaves
// the threshold as it is.
SearchPlanner PlannerFromEnv();

// What the index says about a filter's "contains" conditions (ip, ua, rule,
// country, keyword), for the records it covers (ids up to its mark; the
// caller reads newer ones directly).
struct SearchMatch {
  // An FTS5 query over access_log_search that every matching IPv4 record
  // matches; empty when the index can't narrow the filter (no such
  // condition, a filter shorter than three characters without stored values
  // to look up, or one that matches too many of them).
  std::string query;
  // The query selects exactly the IPv4 records that meet those conditions:
  // no row it gives needs checking against them.
  bool exact = false;
  // No record the index covers can meet them.
  bool none = false;
  // The ip condition as the stored IPv4 addresses it matches, when looking
  // them up costs less than the index; the query then leaves it out, and
  // membership in them replaces the LIKE on source_ip.
  std::optional<std::vector<std::string>> addresses;
  int64_t addressRecords = 0;  // the records holding them
  // The pages of the shortest of the index's lists the query reads for its
  // address or path conditions, at most: a bound on the records it gives
  // (kUnknownPages when it reads none).
  int64_t textPages = kUnknownPages;
};

db::Result<SearchMatch> MatchFilter(db::Conn& conn, const LogFilter& filter, const SearchPlanner& planner);

// Whether the filter is one "contains" condition (ip, ua, rule, country or
// keyword) and nothing else.
bool OneContainsCondition(const LogFilter& filter);

// The number of IPv4 records that meet the filter, from the per-value counts
// of the summaries (server/store/sqlite/summaries.h) at the cost of the stored
// values, not of the records; nothing when the filter is not one "contains"
// condition they can count (with anything else, or a pattern that matches
// an empty or "-" value the summaries leave out), or when records written
// beside the server have not reached the summaries yet.
db::Result<std::optional<int64_t>> SummarisedTotal(db::Conn& conn, const LogFilter& filter);

// The number of IPv4 records the index covers (ids up to its mark) that
// meet the filter, from its per-combination counts of User-Agent, rule name
// and country, at the cost of the combinations; nothing unless the filter
// is two or three "contains" conditions on those and nothing else.
db::Result<std::optional<int64_t>> CombinedTotal(db::Conn& conn, const LogFilter& filter);

// Likewise from its index of addresses per rule, at the cost of the rule's
// matches; nothing unless the filter is a "rule" and an "ip" condition and
// nothing else, the ip one a phrase (three characters or more, no LIKE
// wildcard), or when the rule condition also matches the empty name.
db::Result<std::optional<int64_t>> RuleAddressTotal(db::Conn& conn, const LogFilter& filter);

}  // namespace qor::store::sqlite
