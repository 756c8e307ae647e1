/*
 * Builds a throwaway root folder and runs programs in it through fork, a private mount namespace
 * and chroot. The constructor writes the fake programs, then buildTree lays out links, copies and
 * empty mount points. The mounts themselves are just listed in binds_; the child of each
 * RunProgram makes them anew, and they vanish with its namespace. Write and MakeDir first take a
 * top-level folder off that list, so later runs see the test's files there. Tests and fakes talk
 * through files: the state folder holds the answers, calls.log the calls.
 */
#include "pkg/qorcli/qortest/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QOR_TOOL_BIN
// This fallback has no slash, so RunProgram would look for it in the fakes' folder.
#define QOR_TOOL_BIN "qor"
#endif

namespace fs = std::filesystem;

namespace qor::qortest {

namespace {

// Folders whose real content the scratch root shows under /.host, so that
// the scratch /etc and /usr/bin can point into them.
constexpr const char* kHostEtc = "/.host/etc";
constexpr const char* kHostUsrBin = "/.host/usrbin";

// A kill file is counted down before the verb is handled: with 1 in it, the first call writes 0
// and is answered, the second removes the file and kills its parent, the program that ran
// systemctl. In is-active, wc counts newlines, so a file of two states needs its final newline to
// move on to the second. Verbs without a case succeed silently.
constexpr const char* kSystemctl = R"SH(verb="$1"; unit="$2"
k="$QOR_STATE/$unit.$verb.kill"
if [ -f "$k" ]; then
  n=$(cat "$k")
  if [ "${n:-0}" -le 0 ]; then rm -f "$k"; kill -KILL "$PPID"; exit 1; fi
  echo $((n - 1)) > "$k"
fi
case "$verb" in
  is-active)
    f="$QOR_STATE/$unit.state"
    [ -f "$f" ] || exit 4
    state=$(head -n 1 "$f")
    if [ "$(wc -l < "$f")" -gt 1 ]; then tail -n +2 "$f" > "$f.next" && mv "$f.next" "$f"; fi
    [ -n "$state" ] && echo "$state"
    [ "$state" = active ] && exit 0
    exit 3 ;;
  start|stop|restart)
    [ -f "$QOR_STATE/$unit.$verb.out" ] && cat "$QOR_STATE/$unit.$verb.out" >&2
    code=0
    [ -f "$QOR_STATE/$unit.$verb.exit" ] && code=$(cat "$QOR_STATE/$unit.$verb.exit")
    if [ "$code" = 0 ]; then
      if [ -f "$QOR_STATE/$unit.after-$verb" ]; then cp "$QOR_STATE/$unit.after-$verb" "$QOR_STATE/$unit.state"
      elif [ "$verb" = stop ]; then echo inactive > "$QOR_STATE/$unit.state"
      else echo active > "$QOR_STATE/$unit.state"; fi
    fi
    exit "$code" ;;
  status)
    [ -f "$QOR_STATE/$unit.status" ] && cat "$QOR_STATE/$unit.status"
    code=3
    [ -f "$QOR_STATE/$unit.status.exit" ] && code=$(cat "$QOR_STATE/$unit.status.exit")
    exit "$code" ;;
esac
exit 0
)SH";

// The unit is the second word, so callers must pass -u UNIT first. The blanks put around the words
// let -f match in any place but not inside a longer word; following ends at once, so a run does
// not hang.
constexpr const char* kJournalctl = R"SH(unit="$2"
case " $* " in *" -f "*) echo "following $unit"; exit 0 ;; esac
[ -f "$QOR_STATE/$unit.journal" ] && cat "$QOR_STATE/$unit.journal"
code=0
[ -f "$QOR_STATE/$unit.journal.exit" ] && code=$(cat "$QOR_STATE/$unit.journal.exit")
exit "$code"
)SH";

constexpr const char* kHostname = R"SH([ "$1" = -I ] && [ -f "$QOR_STATE/hostname" ] && { cat "$QOR_STATE/hostname"; exit 0; }
exit 1
)SH";

// The arguments play no part in the answer; tests check them through the call log.
constexpr const char* kIptables = R"SH(code=0
[ -f "$QOR_STATE/iptables.exit" ] && code=$(cat "$QOR_STATE/iptables.exit")
exit "$code"
)SH";

void writeFile(const fs::path& path, std::string_view content, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // The stream is tested after close, since a full disk may show up just when the buffer is
  // flushed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  // The mode is set explicitly, so the umask of the test process has no say in it.
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// A missing file reads as an empty string, the same as an empty one; Exists tells them apart.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::vector<std::string> entries(const char* dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir);
  if (!d) throw std::runtime_error(std::string("cannot list ") + dir);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Runs in the forked child, so it writes the pieces directly and builds no string: memory
// allocation could wait for a lock that another thread held at the fork. _exit leaves the exit
// handlers and stream buffers copied from the test process alone. The text ends up in
// RunResult::err, with status 125.
void childFail(int fd, const char* what, const char* path) {
  auto put = [fd](const char* s) { (void)!::write(fd, s, std::strlen(s)); };
  put("qortest: ");
  put(what);
  put(" ");
  put(path);
  put(": ");
  put(std::strerror(errno));
  put("\n");
  ::_exit(125);
}

}  // namespace

std::string ToolPath() { return QOR_TOOL_BIN; }

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // The high half of a byte comes first: 0xaf gives "af", and the 32 bytes of the digest give 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

TestHost::TestHost() {
  std::string tmpl = (fs::temp_directory_path() / "qor-host-XXXXXX").string();
  // mkdtemp replaces the six X in place, so tmpl then holds the name of the folder it made.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs_ = root_ / "fs";
  bin_ = root_ / "bin";
  state_ = root_ / "state";
  fs::create_directories(bin_);
  fs::create_directories(state_);
  writeFile(root_ / "calls.log", "", 0644);
  // AddProgram writes the paths of the state folder and the call log into the script text, so both
  // are settled before this.
  AddProgram("systemctl", kSystemctl);
  AddProgram("journalctl", kJournalctl);
  AddProgram("hostname", kHostname);
  AddProgram("iptables", kIptables);
  AddProgram("ipset", "exit 0\n");
  buildTree();
}

TestHost::~TestHost() {
  std::error_code ec;
  // The bind mounts exist just in the children's namespaces. Seen from here the mount points are
  // empty placeholders, so the removal does not reach the real folders; mounting in this process
  // would change that.
  fs::remove_all(root_, ec);
}

// The scratch root: every top-level entry of the real root except /etc,
// /usr and /qor is a bind mount (or the same symbolic link); /etc and
// /usr/bin are folders of links into /.host, with /etc/qor,
// /etc/systemd/system and /usr/bin/qor left to the test.
void TestHost::buildTree() {
  fs::create_directories(fs_);
  mirror("/", {"etc", "usr", "qor"});
  fs::create_directories(fs_ / ".host" / "etc");
  fs::create_directories(fs_ / ".host" / "usrbin");
  binds_.push_back({"/etc", (fs_ / ".host" / "etc").string(), true});
  binds_.push_back({"/usr/bin", (fs_ / ".host" / "usrbin").string(), true});

  fs::create_directories(fs_ / "etc" / "systemd" / "system");
  for (const std::string& name : entries("/etc")) {
    // etc/systemd was made by hand above, so a link of that name would collide; the rest of the
    // real /etc/systemd is therefore not shown.
    if (name == "qor" || name == "systemd") continue;
    // The agent's nginx files are looked for here: an empty folder, so that
    // nothing of the real nginx is ever touched.
    if (name == "nginx") {
      fs::create_directories(fs_ / "etc" / "nginx");
      continue;
    }
    // The account files are copies, so that a user made by install.sh
    // exists in the scratch host only.
    if (name == "passwd" || name == "group" || name == "shadow" || name == "gshadow") {
      fs::copy_file(fs::path("/etc") / name, fs_ / "etc" / name);
      continue;
    }
    // The target is a path inside the scratch root: etc/hosts links to /.host/etc/hosts, which is
    // meant to be followed after the chroot, with the bind mount in place.
    fs::create_symlink(fs::path(kHostEtc) / name, fs_ / "etc" / name);
  }
  // usr must exist before mirror runs, because mirror creates a single folder level at a time.
  fs::create_directories(fs_ / "usr" / "bin");
  mirror("/usr", {"bin"});
  for (const std::string& name : entries("/usr/bin")) {
    if (name == "qor") continue;
    fs::create_symlink(fs::path(kHostUsrBin) / name, fs_ / "usr" / "bin" / name);
  }
}

// Shows each entry of the real folder dir at the same place in the scratch
// root: folders and files as bind mounts, symbolic links copied.
void TestHost::mirror(const fs::path& dir, const std::vector<std::string>& except) {
  for (const std::string& name : entries(dir.c_str())) {
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    fs::path src = dir / name, dst = Path(src.string());
    struct stat st;
    // lstat sees a symbolic link itself, not its target. An entry that has vanished since the
    // listing is skipped, and sockets, devices and pipes match no branch and are left out.
    if (::lstat(src.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      fs::create_symlink(fs::read_symlink(src), dst);
    } else if (S_ISDIR(st.st_mode)) {
      fs::create_directory(dst);
      // Recursive, so that file systems mounted below the folder come along, such as /dev/pts
      // under /dev.
      binds_.push_back({src.string(), dst.string(), true});
    } else if (S_ISREG(st.st_mode)) {
      // A bind mount needs a target of the same kind, so a file gets an empty file to be mounted
      // over.
      writeFile(dst, "", 0644);
      binds_.push_back({src.string(), dst.string(), false});
    }
  }
}

fs::path TestHost::Path(std::string_view hostPath) const {
  // The leading slashes must go: joining fs_ with an absolute path such as "/etc/x" would give
  // "/etc/x" itself, a file of the real host.
  std::string_view rel = hostPath;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return fs_ / rel;
}

// For "/opt/a/b" the top folder is "opt"; dropping its mount leaves the empty folder made by
// mirror, for this and later runs. For /etc and /qor no mount has that target, so the list stays
// as it is.
void TestHost::makeScratch(std::string_view hostPath) {
  std::string_view rel = hostPath;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string top(rel.substr(0, rel.find('/')));
  // With the temp folder at its usual place, the fakes, their state and the call log are reached
  // through /tmp inside the scratch root too, so that mount has to stay.
  if (top.empty() || top == "tmp" || top == "proc" || top == "dev" || top == "sys")
    throw std::runtime_error("qortest: /" + top + " cannot be a scratch folder");
  std::string target = (fs_ / top).string();
  std::erase_if(binds_, [&](const BindMount& b) { return b.target == target; });
}

void TestHost::Write(std::string_view hostPath, std::string_view content, mode_t mode) {
  makeScratch(hostPath);
  writeFile(Path(hostPath), content, mode);
}

void TestHost::MakeDir(std::string_view hostPath) {
  makeScratch(hostPath);
  fs::create_directories(Path(hostPath));
}

std::string TestHost::Read(std::string_view hostPath) const { return readFile(Path(hostPath)); }

bool TestHost::Exists(std::string_view hostPath) const {
  struct stat st;
  // lstat counts a link as present even when its target is missing from here, as with the links
  // into /.host.
  return ::lstat(Path(hostPath).c_str(), &st) == 0;
}

void TestHost::Remove(std::string_view hostPath) {
  std::error_code ec;
  fs::remove_all(Path(hostPath), ec);
}

void TestHost::AddServer(const std::string& home, const std::string& yaml) {
  // Going through Write turns the top folder of home into a scratch folder. File and unit names
  // differ from those of AddClient, so both roles can share one home.
  Write(home + "/qor-server", "#!/bin/sh\n", 0755);
  Write(home + "/server.yaml",
        yaml.empty() ? "server:\n  host: 0.0.0.0\n  port: 33022\nadmin:\n  username: admin\n  password: admin123\n"
                       "database:\n  path: ./data/qor.db\n"
                     : yaml,
        0644);
  Write("/etc/systemd/system/qor-server.service", "[Service]\nExecStart=" + home + "/qor-server\n");
  SetState("qor-server.state", "active\n");
}

void TestHost::AddClient(const std::string& home, const std::string& yaml) {
  Write(home + "/qor-client", "#!/bin/sh\n", 0755);
  Write(home + "/client.yaml",
        yaml.empty() ? "server:\n  url: http://10.0.0.1:33022\nclient:\n  id: c-1\n  name: web-1\n" : yaml, 0644);
  Write("/etc/systemd/system/qor-client.service", "[Service]\nExecStart=" + home + "/qor-client\n");
  SetState("qor-client.state", "active\n");
}

void TestHost::SetState(std::string_view name, std::string_view content) {
  writeFile(state_ / std::string(name), content, 0644);
}

void TestHost::ClearState(std::string_view name) {
  std::error_code ec;
  fs::remove(state_ / std::string(name), ec);
}

void TestHost::AddProgram(std::string_view name, std::string_view script) {
  std::string text;
  if (!script.starts_with("#!")) text = "#!/bin/sh\n";
  // The run's PATH holds just the fakes, so without this line a script would not find cat or head.
  text += "PATH=/usr/bin:/bin\nQOR_STATE='" + state_.string() + "'\n";
  // The call is logged before the script's own text, so one that ends by killing its caller is
  // still recorded.
  text += "echo \"" + std::string(name) + " $*\" >> '" + (root_ / "calls.log").string() + "'\n";
  if (script.starts_with("#!")) {
    // The added lines go after the interpreter line, which must stay first and end in a newline:
    // "#!/bin/bash", then PATH, QOR_STATE and the logging, then the rest. They are shell code, so
    // the interpreter must be a shell.
    size_t nl = script.find('\n');
    text = std::string(script.substr(0, nl + 1)) + text + std::string(script.substr(nl + 1));
  } else {
    text += script;
  }
  writeFile(bin_ / std::string(name), text, 0755);
}

void TestHost::RemoveProgram(std::string_view name) {
  std::error_code ec;
  fs::remove(bin_ / std::string(name), ec);
}

std::vector<std::string> TestHost::Calls() const {
  std::vector<std::string> out;
  std::istringstream in(readFile(root_ / "calls.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> TestHost::CallsStartingWith(std::string_view prefix) const {
  std::vector<std::string> out;
  // The loop keeps the vector returned by Calls alive, so its strings can be moved out.
  for (std::string& c : Calls())
    if (c.starts_with(prefix)) out.push_back(std::move(c));
  return out;
}

void TestHost::ClearCalls() { writeFile(root_ / "calls.log", "", 0644); }

RunResult TestHost::Run(const std::vector<std::string>& args, std::string_view input,
                        const std::vector<std::string>& env, int timeoutMs) {
  return RunProgram(ToolPath(), args, input, env, timeoutMs);
}

RunResult TestHost::RunProgram(const std::string& program, const std::vector<std::string>& args,
                               std::string_view input, const std::vector<std::string>& env, int timeoutMs) {
  // Files instead of pipes: a program with much output cannot block on a full pipe, and the loop
  // below has nothing to read while it waits.
  const fs::path inPath = root_ / "stdin", outPath = root_ / "stdout", errPath = root_ / "stderr";
  writeFile(inPath, input, 0600);
  writeFile(outPath, "", 0600);
  writeFile(errPath, "", 0600);

  // A bare name such as "systemctl" becomes its path in the fakes' folder; a name with a slash is
  // looked up after the chroot.
  std::string exe = program.find('/') == std::string::npos ? (bin_ / program).string() : program;
  std::vector<std::string> argvS{exe};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<std::string> envS{"PATH=" + bin_.string(), "HOME=/root", "LANG=C.UTF-8", "TERM=dumb",
                                "QOR_UPDATE_URL=http://127.0.0.1:1"};
  for (const std::string& e : env) {
    std::string name = e.substr(0, e.find('='));
    // A given entry takes the place of a default with the same name: TERM=xterm removes TERM=dumb,
    // and a PATH entry replaces the fakes' folder.
    std::erase_if(envS, [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    envS.push_back(e);
  }
  // The pointer arrays and fsRoot are made before the fork, because the child must not allocate
  // memory.
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string fsRoot = fs_.string();

  int inFd = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CLOEXEC);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (inFd < 0 || outFd < 0 || errFd < 0) throw std::runtime_error("cannot open run files");

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the test process may have threads.
    if (::setsid() < 0) childFail(errFd, "setsid", "");
    if (::unshare(CLONE_NEWNS) != 0) childFail(errFd, "unshare", "CLONE_NEWNS");
    // Mounts may be shared between namespaces by default; without this step the binds below could
    // appear on the real host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail(errFd, "make private", "/");
    for (const BindMount& b : binds_) {
      unsigned long flags = MS_BIND | (b.recursive ? MS_REC : 0);
      if (::mount(b.source.c_str(), b.target.c_str(), nullptr, flags, nullptr) != 0)
        childFail(errFd, "bind", b.source.c_str());
    }
    // The chroot follows the mounts, since their sources and targets are paths of the real root.
    if (::chroot(fsRoot.c_str()) != 0) childFail(errFd, "chroot", fsRoot.c_str());
    if (::chdir("/") != 0) childFail(errFd, "chdir", "/");
    // Groups change before the user, because after setuid the process lacks the right to change
    // them; setgroups drops the supplementary groups inherited from the test process.
    if (gid_ != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0)) childFail(errFd, "setgid", "");
    if (uid_ != 0 && ::setuid(uid_) != 0) childFail(errFd, "setuid", "");
    // The program dies with the thread that started it, also when the test
    // is killed. Set after the change of user, which clears it; a parent
    // gone before this took effect leaves the child to init.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(errFd, "prctl", "PR_SET_PDEATHSIG");
    if (::getppid() != parent) ::_exit(125);
    if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) childFail(errFd, "dup2", "");
    ::execve(argv[0], argv.data(), envp.data());
    childFail(2, "exec", argv[0]);
  }
  ::close(inFd);
  ::close(outFd);
  ::close(errFd);
  if (pid < 0) throw std::runtime_error("fork failed");

  RunResult result;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    // setsid made the child the leader of its own process group, so killing -pid also reaches the
    // programs it started there; killing pid covers a child that has not got to setsid yet.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After a timeout or a death by signal, result.status keeps its default of -1.
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

}  // namespace qor::qortest
