#pragma once

// Pieces shared by the AI assistant's endpoints (ai.cpp, ai_ua.cpp).

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/common/json.h"
#include "pkg/common/times.h"
#include "server/ai/client.h"
#include "server/http/http.h"

namespace qor::api {

// The system prompt of the chat and of every analysis of the server's data.
inline constexpr const char* kSystemPrompt =
    "你是 QOR 防火墙统一管理平台的 AI 安全助手。\n"
    "你精通 Linux iptables、网络安全、DDoS 防护、IP 封禁策略。\n"
    "回答使用简体中文，条理清晰，给出可执行的建议。\n"
    "涉及封禁建议时，说明规则类型（IP封禁/UA拦截/端口管理/自动封禁）和具体配置参数。";

// The caller's side of a Chat call made for this request: it ends when the
// administrator's connection goes away, and after `limit` when one is given
// (the client's own 120 s bound applies in any case). `ctx` outlives the call.
inline ai::ChatContext requestChatContext(http::Context& ctx, std::optional<std::chrono::seconds> limit) {
  ai::ChatContext chat;
  chat.cancelled = [&ctx] { return ctx.Cancelled(); };
  if (limit) chat.deadline = std::chrono::steady_clock::now() + *limit;
  return chat;
}

// A User-Agent for a prompt: its first `limit` bytes and "..." when longer.
inline std::string shortenUA(std::string_view ua, size_t limit) {
  if (ua.size() <= limit) return std::string(ua);
  return std::string(ua.substr(0, limit)) + "...";
}

// The members of an object built up step by step, re-ordered by key (byte
// order) as every ad hoc answer object is written.
inline Json SortedObject(Json obj) {
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = obj.begin(); it != obj.end(); ++it) members.emplace_back(it.key(), std::move(it.value()));
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

}  // namespace qor::api
