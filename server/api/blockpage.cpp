// The block page settings handed to every agent with its policy, and the
// region catalogue the console offers for region rules.

#include "pkg/common/geo.h"
#include "server/api/audit.h"
#include "server/api/handlers.h"
#include "server/api/record_body.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

void BlockPageHandlers::GetBlockPage(http::Context& ctx) { middleware::Success(ctx, models::ToJson(page_->Get())); }

void BlockPageHandlers::UpdateBlockPage(http::Context& ctx) {
  models::BlockPageConfig body;
  if (!DecodeRecordBody(ctx.req.body, body)) {
    middleware::Respond(ctx, 400, "参数错误");
    return;
  }
  auto page = page_->Get();
  Json before = models::ToJson(page);
  // The console always sends all six settings. The switch and the URL are
  // taken as sent (absent counts as off / empty); the page itself, the port
  // and the port list are only replaced by a usable value, so the API can
  // never store an empty page.
  page.Enabled = body.Enabled;
  page.Mode = body.Mode.empty() ? "html" : body.Mode;
  page.URL = body.URL;
  if (!body.HTML.empty()) page.HTML = body.HTML;
  if (body.ListenPort > 0) page.ListenPort = body.ListenPort;
  if (!body.WebPorts.empty()) page.WebPorts = body.WebPorts;
  if (!page_->Save(page)) {
    middleware::Respond(ctx, 500, "保存拦截页设置失败");
    return;
  }
  Json after = models::ToJson(page);
  Audit(ctx, "settings.block_page.update", "settings:block_page", before, after);
  middleware::Success(ctx, after);
}

void BlockPageHandlers::ListChinaRegions(http::Context& ctx) { middleware::Success(ctx, common::ChinaRegionsJSON()); }

}  // namespace qor::api
