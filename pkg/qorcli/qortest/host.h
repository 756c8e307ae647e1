#pragma once

// A scratch host for process tests of the qor tool. Each run of the real
// program happens in a new session (no controlling terminal, so answers come
// from standard input) inside a private mount namespace whose root is a
// scratch tree: /etc/qor, /etc/systemd/system, /usr/bin/qor and /qor are
// plain files and folders of this host, /etc/nginx starts empty,
// /etc/passwd, group, shadow and gshadow are copies, every other path shows the real system read through.
// Fake systemctl, journalctl, hostname, iptables and ipset are the only
// programs on PATH; they append their argument words to a call log
// and answer from files in a state folder (see SetState). Nothing a run does
// reaches the real host's files. Requires root (mount namespaces).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::qortest {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal or timed out
  std::string out;  // standard output
  std::string err;  // standard error (prompts)
};

class TestHost {
 public:
  TestHost();
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Where a path of the scratch host lies in the test's own file system.
  std::filesystem::path Path(std::string_view hostPath) const;
  // Writes a file of the scratch host, creating its folders. A top-level
  // folder written into (/opt, /srv, ...) becomes a scratch folder in place
  // of the real one; /tmp, /proc, /dev and /sys cannot be.
  void Write(std::string_view hostPath, std::string_view content, mode_t mode = 0644);
  void MakeDir(std::string_view hostPath);
  std::string Read(std::string_view hostPath) const;
  bool Exists(std::string_view hostPath) const;
  void Remove(std::string_view hostPath);

  // An installed role: program file, configuration, unit file, state
  // "active". An empty yaml writes a small default configuration.
  void AddServer(const std::string& home = "/qor", const std::string& yaml = "");
  void AddClient(const std::string& home = "/qor", const std::string& yaml = "");
  void WriteRecord(const std::string& text) { Write("/etc/qor/install.conf", text); }

  // Files the fakes answer from, by name in the state folder:
  //   UNIT.state        is-active answers: the first line; a file of several
  //                     lines advances by one line per query; no file means
  //                     no output and exit 4
  //   UNIT.VERB.exit    exit status of start/stop/restart (default 0); on 0
  //                     the state becomes the content of UNIT.after-VERB, or
  //                     inactive after stop and active otherwise
  //   UNIT.VERB.out     text start/stop/restart print on standard error
  //   UNIT.status       output of `systemctl status`; UNIT.status.exit its
  //                     exit status (default 3)
  //   UNIT.journal      output of journalctl -u UNIT; UNIT.journal.exit
  //   UNIT.VERB.kill    the fake kills the program that ran it (SIGKILL)
  //                     instead of answering; the file holds how many
  //                     calls of that verb to answer first (empty: none)
  //   hostname          output of `hostname -I` (absent: exit 1)
  //   iptables.exit     exit status of iptables (default 0)
  void SetState(std::string_view name, std::string_view content);
  void ClearState(std::string_view name);

  // Adds or replaces a program on PATH (a script; "#!/bin/sh" is added when
  // it has no interpreter line). Scripts get PATH=/usr/bin:/bin and $QOR_STATE.
  void AddProgram(std::string_view name, std::string_view script);
  void RemoveProgram(std::string_view name);

  // One line per run of a fake: its name and argument words joined by blanks.
  std::vector<std::string> Calls() const;
  // Calls whose line starts with prefix.
  std::vector<std::string> CallsStartingWith(std::string_view prefix) const;
  void ClearCalls();

  // Runs the tool with args, input on its standard input and env entries
  // ("NAME=value") added; QOR_UPDATE_URL defaults to a closed loopback port.
  RunResult Run(const std::vector<std::string>& args, std::string_view input = "",
                const std::vector<std::string>& env = {}, int timeoutMs = 20000);
  // Runs another program of the scratch host the same way (PATH lookup in
  // the fakes' folder when the name has no "/").
  RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, std::string_view input = "",
                       const std::vector<std::string>& env = {}, int timeoutMs = 20000);

  // Later runs take this user and group after entering the scratch root
  // (for instance 65534, nobody); the program must be readable by them.
  void RunAsUser(uid_t uid, gid_t gid) {
    uid_ = uid;
    gid_ = gid;
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& stateDir() const { return state_; }
  const std::filesystem::path& binDir() const { return bin_; }

 private:
  struct BindMount {
    std::string source, target;
    bool recursive;
  };
  void buildTree();
  void mirror(const std::filesystem::path& dir, const std::vector<std::string>& except);
  void makeScratch(std::string_view hostPath);

  std::filesystem::path root_, fs_, bin_, state_;
  std::vector<BindMount> binds_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The path of the qor program under test.
std::string ToolPath();

// Lowercase hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace qor::qortest
