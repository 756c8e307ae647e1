/*
 * Holds the built-in block page and the starting values of the two settings records. Both
 * functions only fill a record and return it; storing it is up to the caller.
 */
#include "server/models/models.h"

namespace qor::models {

// 570 bytes; the page agents show to blocked visitors unless configured
// otherwise.
const std::string_view kDefaultBlockPageHTML =
    "<!DOCTYPE html>\n"
    "<html lang=\"zh-CN\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<title>访问被拒绝</title>\n"
    "<style>body{margin:0;display:flex;align-items:center;justify-content:center;height:100vh;background:#f0f5ff;font-family:sans-serif}.box{background:#fff;padding:48px;border-radius:12px;box-shadow:0 2px 12px rgba(0,0,0,.1);text-align:center}h1{color:#f53f3f;font-size:48px;margin:0}p{color:#666;margin:16px 0 0}</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"box\"><h1>403</h1><p>您的 IP 已被禁止访问</p><p style=\"font-size:12px;color:#999\">Access Denied</p></div>\n"
    "</body>\n"
    "</html>";

// The values repeat the column defaults in Schema<BlockPageConfig>, so change both together. The
// html column has no default there, so the page text comes from here.
BlockPageConfig DefaultBlockPageConfig() {
  BlockPageConfig c;
  c.ID = kSettingsRowID;
  c.Enabled = true;
  c.Mode = "html";
  c.HTML = std::string(kDefaultBlockPageHTML);
  c.ListenPort = 19999;
  c.WebPorts = "80";
  return c;
}

// Blocking starts switched off, with its limits already filled in to match the defaults in
// Schema<AutoBlockConfig>.
AutoBlockConfig DefaultAutoBlockConfig() {
  AutoBlockConfig c;
  c.ID = kSettingsRowID;
  c.Enabled = false;
  c.Threshold = 50;
  c.WindowSec = 60;
  c.BlockMin = 60;
  c.OnlyBlock = true;
  return c;
}

}  // namespace qor::models
