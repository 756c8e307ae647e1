/*
 * Drives systemd units by running systemctl and journalctl as child processes and judging the
 * outcome from what they print. Start and restart share one path: the unit file must exist,
 * systemctl runs the verb, then the state is polled until it settles, and explanatory text is
 * collected when the unit did not become active. Stop reads the state once after systemctl
 * returns. No state is kept between calls, so a result reflects systemd at the time of asking.
 */
#include "pkg/qorcli/service.h"

#include <thread>

#include "pkg/qorcli/install.h"
#include "pkg/qorcli/process.h"
#include "pkg/qorcli/text.h"

namespace qor::cli {

namespace {

// Ten attempts 200 ms apart sleep nine times, 1.8 s in all, plus the time the systemctl calls
// take.
constexpr int kSettleAttempts = 10;
constexpr std::chrono::milliseconds kSettleInterval{200};

ServiceResult startLike(std::string_view rawUnit, const char* verb) {
  const std::string unit = normalizeServiceName(rawUnit);
  if (!systemdUnitExists(unit))
    return {false, "not-found", "systemd 单元不存在: " + unitFilePath(unit)};
  if (auto run = RunSystemctl({verb, unit}); !run) {
    std::string detail = ServiceFailureDetail(unit);
    // Text from the unit explains a failure better than the bare systemctl error, which only fills
    // in when there is none.
    if (detail.empty()) detail = run.error().message;
    return {false, ServiceStatus(unit), detail};
  }
  std::string state = waitServiceActive(unit, kSettleAttempts, kSettleInterval);
  if (state == "active") return {true, state, ""};
  return {false, state, ServiceFailureDetail(unit)};
}

}  // namespace

// Trimming comes first so that the suffix is found at the very end: " qor.service\n" becomes
// "qor". Other suffixes stay, so "a.timer" makes unitFilePath end in "a.timer.service".
std::string normalizeServiceName(std::string_view unit) {
  unit = TrimSpace(unit);
  constexpr std::string_view suffix = ".service";
  if (unit.ends_with(suffix)) unit.remove_suffix(suffix.size());
  return std::string(unit);
}

std::string unitFilePath(std::string_view unit) {
  return std::string(kUnitDir) + "/" + normalizeServiceName(unit) + ".service";
}

bool systemdUnitExists(std::string_view unit) { return fileExists(unitFilePath(unit)); }

Status RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunChecked(argv, {.in = Stream::Discard, .out = Stream::Inherit, .err = Stream::Inherit});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string ServiceStatus(std::string_view rawUnit) {
  const std::string unit = normalizeServiceName(rawUnit);
  auto r = RunProcess({"systemctl", "is-active", unit},
                      {.in = Stream::Discard, .out = Stream::Capture, .err = Stream::Discard});
  // is-active exits non-zero for an inactive unit yet still prints the word, so the output counts
  // whatever the exit code.
  std::string_view word = r ? TrimSpace(r->output) : std::string_view();
  if (!word.empty()) return std::string(word);
  if ((r && r->ok()) || systemdUnitExists(unit)) return "inactive";
  return "not-found";
}

std::string ServiceFailureDetail(std::string_view rawUnit) {
  const std::string unit = normalizeServiceName(rawUnit);
  const ProcessOptions combined{.in = Stream::Discard, .out = Stream::Capture, .err = Stream::Capture, .combine = true};
  auto journal = RunProcess({"journalctl", "-u", unit, "-n", "8", "--no-pager", "-o", "cat"}, combined);
  if (journal && journal->ok()) {
    std::string_view text = TrimSpace(journal->output);
    if (!text.empty()) return std::string(text);
  }
  auto status = RunProcess({"systemctl", "status", unit, "--no-pager", "-l"}, combined);
  if (!status || !status->ok()) return {};
  return std::string(TrimSpace(status->output));
}

// Words such as "activating" count as unsettled. The first query has no delay, and one more
// follows the last attempt, so even zero attempts yield a state.
std::string waitServiceActive(std::string_view unit, int attempts, std::chrono::milliseconds interval) {
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(interval);
    std::string state = ServiceStatus(unit);
    if (state == "active" || state == "failed" || state == "not-found") return state;
  }
  return ServiceStatus(unit);
}

ServiceResult StartService(std::string_view unit) { return startLike(unit, "start"); }
ServiceResult RestartService(std::string_view unit) { return startLike(unit, "restart"); }

ServiceResult StopService(std::string_view rawUnit) {
  const std::string unit = normalizeServiceName(rawUnit);
  auto run = RunSystemctl({"stop", unit});
  std::string state = ServiceStatus(unit);
  if (!run) return {false, state, run.error().message};
  // "failed" counts as stopped because such a unit no longer runs.
  bool stopped = state == "inactive" || state == "failed" || state == "not-found";
  return {stopped, state, ""};
}

void TailLog(std::string_view unit, int lines) {
  (void)RunProcess({"journalctl", "-u", normalizeServiceName(unit), "-n", std::to_string(lines), "--no-pager"},
                   {.in = Stream::Discard, .out = Stream::Inherit, .err = Stream::Inherit});
}

// journalctl -f does not end by itself, so this call lasts as long as that process.
void FollowLog(std::string_view unit) {
  (void)RunProcess({"journalctl", "-u", normalizeServiceName(unit), "-f"},
                   {.in = Stream::Discard, .out = Stream::Inherit, .err = Stream::Inherit});
}

void RunQuiet(const std::vector<std::string>& args) {
  if (args.empty()) return;
  (void)RunProcess(args, {.in = Stream::Discard, .out = Stream::Discard, .err = Stream::Discard});
}

}  // namespace qor::cli
