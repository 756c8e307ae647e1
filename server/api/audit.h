#pragma once

// The audit trail of administrator writes. A handler notes the change it
// made with Audit() once that change has succeeded; RecordAudit, which every
// admin route passes, stores the note after the handler has run, with the
// administrator's name and address. A request that notes nothing (a read, a
// refused or failed write) leaves no record, and the agent routes never pass
// RecordAudit.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/json.h"
#include "server/http/http.h"
#include "server/store/audit.h"

namespace qor::api {

// Shown in place of a secret's value.
inline constexpr std::string_view kMasked = "***";

// Notes the request's change: `action` a stable verb ("rule.update"),
// `target` the record it touched ("rule:12"), `before` and `after` its values
// (null where there is none). Secrets must already be masked.
void Audit(http::Context& ctx, std::string action, std::string target, Json before, Json after);

// "<noun>.enable" or "<noun>.disable" when the record's `enabled` value is
// all that changed between `before` and `after` (its updated_at aside),
// otherwise "<noun>.update".
std::string UpdateAction(std::string_view noun, const Json& before, const Json& after);

// The admin routes' middleware that stores the request's note (see Audit). A
// note that can't be stored is written to standard error; the change it
// describes has been made and is answered as made.
http::HandlerFunc RecordAudit(std::shared_ptr<store::AuditStore> audit);

}  // namespace qor::api
