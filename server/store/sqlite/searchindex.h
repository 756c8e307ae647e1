#pragma once

// The substring index of the access records, so that the log listing's
// "contains" filters read the matching records instead of every one:
//
//   access_log_search        FTS5, trigram tokenizer, contentless; one row
//                            per IPv4 record (rowid = access_logs.id):
//       source_ip, path      the values with ASCII letters lowered, as
//                            SQLite's LIKE compares them
//       user_agent, rule_name, country
//                            the id of the value's row in the terms table,
//                            as three characters (TermToken)
//   access_log_search_terms  (kind, value) -> id: every User-Agent ("ua"),
//                            rule name ("rule") and country ("country") an
//                            IPv4 record has held. Few distinct values and
//                            long texts: a filter looks its values up here
//                            and reaches the records through their ids.
//   access_log_search_combos the records the index holds, counted per
//                            User-Agent, rule and country (term ids): totals
//                            of filters on those alone.
//   access_log_search_rule_ips
//                            FTS5 as access_log_search: the addresses of
//                            the records it holds that have a rule name,
//                            each rule's together (rowid: the rule's term id
//                            times kRuleStretch plus the record's id), for
//                            the totals of filters on a rule and an address.
//   access_log_search_times  the newest time (created_at) of the records the
//                            index holds, per bucket of kTimeBucket ids, at
//                            least: a search that found its page among the
//                            newest ids tells here that no older id is
//                            newer than the page (the clock was set back).
//
//   access_log_search_addresses
//                            FTS5, trigram tokenizer: every address of the
//                            per-value counts (access_log_value_stats, kind
//                            "ip"), so that part of an address is looked up
//                            among the stored ones without reading each.
//                            Kept by a trigger on the counts' inserts: it
//                            may also hold addresses whose counts went, and
//                            some twice, so a reader takes the counts' rows
//                            of what it finds.
//
// The index covers the records with ids up to a mark ("search_indexed_to"
// in access_log_counters): it holds exactly the IPv4 records among them.
// Triggers of the schema keep it so whoever changes them; a full clear goes
// through TruncateAccessLogs. Newer records, whoever writes them, are taken
// in by IndexNewLogs (the log writer, once enough wait, and the access-log
// store's builder thread for the ones a start finds); until then a search
// reads them directly, so a search is never wrong, only slower, while the
// index is behind.

#include "server/store/sqlite/driver.h"

#include <cstdint>
#include <string>

namespace qor::db {

// An id of the terms table as the index holds it: three characters of the
// CJK block, the digits of the id in base kTermDigits, so that one trigram
// (one entry per record) stands for it. Ids reach kTermDigits cubed (8e12).
inline constexpr int64_t kTermBase = 0x4E00;
inline constexpr int64_t kTermDigits = 20'000;
std::string TermToken(int64_t id);

// The ids of access_log_search_times' buckets: id / kTimeBucket.
inline constexpr int64_t kTimeBucket = 1024;

// access_log_search_rule_ips holds the records with smaller ids only.
inline constexpr int64_t kRuleStretch = int64_t{1} << 32;

// Makes sure the file holds this layout's index, with its mark and
// triggers: an index of any other layout, or one whose triggers are missing
// or differ (it may have missed changes), is dropped, and an empty one that
// covers no record takes its place. Indexes nothing, so it costs no more
// than the drop; the records above the mark are left to IndexNewLogs.
// Outside any transaction.
Result<void> EnsureLogSearch(Conn& conn);

// Inside the caller's write transaction: when at least `atLeast` ids lie
// between the mark and the largest one, indexes the records among them (up
// to `atMost` ids past the mark) and moves the mark past them. Gives the
// ids it moved the mark by, 0 when it did nothing (also without an index).
Result<int64_t> IndexNewLogs(Conn& conn, int64_t atLeast, int64_t atMost = INT64_MAX);

// One step of merging the segments of the index (and of its addresses per
// rule) into fewer, writing about `pages` pages each, inside the caller's
// write transaction: gives whether any work was left. Repeated until it
// gives false, each index ends as one segment, which a search reads
// fastest; a step keeps the write lock only for its own pages.
Result<bool> MergeLogSearch(Conn& conn, int64_t pages);

// The mark: the largest id the index covers; -1 without an index.
Result<int64_t> LogSearchMark(Conn& conn);

// For TruncateAccessLogs: sets the triggers aside, and brings them back over
// an emptied table and index.
Result<void> DropLogSearchTriggers(Conn& conn);
Result<void> ClearLogSearch(Conn& conn);

}  // namespace qor::db
