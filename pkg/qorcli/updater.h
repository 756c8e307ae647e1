#pragma once

// Bringing the installed programs to the version the update server publishes.
//
// A program file is never missing and never half written: the new program is
// downloaded into a private file in the destination's own folder, checked
// against its digest, synced, and renamed over the destination; the old
// file stays as DEST.bak (a hard link, or a copy where links are refused).
// Renaming works while the old program is running, so the tool can replace
// the very file it was started from.

#include <string>

#include "pkg/qorcli/error.h"
#include "pkg/qorcli/install.h"
#include "pkg/qorcli/update.h"

namespace qor::cli {

// One component to update.
struct updateTask {
  std::string name;     // 服务端, 客户端 or 管理命令
  std::string service;  // unit stopped and started around the swap; "" for the tool
  std::string dest;     // program file replaced
  UpdateBinary bin;
  std::string extra;  // second path that receives the new program; "" for none
};

// role: "" (everything installed), "server" or "client". With checkOnly the
// versions are compared and reported, nothing is changed.
Status RunUpdate(const Env& env, const std::string& role, bool checkOnly);

Status applyUpdate(const std::string& name, const std::string& service, const std::string& dest,
                   const std::string& url, const std::string& digest, const std::string& extra);

// url itself when it begins with http:// or https://, else the base URL + url.
std::string resolveURL(const std::string& url);
// Downloads url (300 s overall) into a new file, readable by its owner only,
// in dir (created when missing); returns its path.
Result<std::string> downloadFile(const std::string& url, const std::string& dir);
// Fails unless the file's SHA-256 equals expected (any case); "" never matches.
Status verifySHA256(const std::string& path, const std::string& expected);
// Keeps dest as dest.bak, then renames source over dest. source should lie in
// dest's folder; elsewhere it is copied beside dest first.
Status replaceBinary(const std::string& source, const std::string& dest);
// Writes a copy of source beside dest, syncs it and renames it over dest.
Status copyBinary(const std::string& source, const std::string& dest);
// Renames path.bak over path.
Status rollbackBinary(const std::string& path);

}  // namespace qor::cli
