#pragma once

// The tool's whole contact with systemd: systemctl and journalctl found on
// PATH, unit files looked for in /etc/systemd/system only. Every operation
// takes a unit name with or without ".service" and normalises it first.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/qorcli/error.h"

namespace qor::cli {

inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// Outcome of start, stop and restart: the state seen afterwards and, for a
// failure, what explains it (journal lines or systemctl's status report).
struct ServiceResult {
  bool ok = false;
  std::string state;
  std::string detail;
};

std::string normalizeServiceName(std::string_view unit);
// /etc/systemd/system/UNIT.service
std::string unitFilePath(std::string_view unit);
bool systemdUnitExists(std::string_view unit);

// systemctl with the tool's standard output and error, no input; fails when
// it cannot be run or exits non-zero.
Status RunSystemctl(const std::vector<std::string>& args);

// The word systemctl is-active prints, or "inactive"/"not-found" when it
// prints nothing.
std::string ServiceStatus(std::string_view unit);
// Up to 8 recent journal lines of the unit, else its status report, else "".
std::string ServiceFailureDetail(std::string_view unit);
// Polls until active, failed or not-found, at most `attempts` times.
std::string waitServiceActive(std::string_view unit, int attempts, std::chrono::milliseconds interval);

ServiceResult StartService(std::string_view unit);
ServiceResult StopService(std::string_view unit);
ServiceResult RestartService(std::string_view unit);

// journalctl output goes to the terminal; failures are ignored.
void TailLog(std::string_view unit, int lines);
void FollowLog(std::string_view unit);

// Runs args[0] with no standard streams attached and waits; failures are
// ignored, an empty list does nothing.
void RunQuiet(const std::vector<std::string>& args);

}  // namespace qor::cli
