#include "agent/blockpage/blockpage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qor::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Served when the policy's page is empty.
constexpr std::string_view kFallbackPage =
    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>访问被拒绝</title></head>"
    "<body><h1>403</h1><p>您的 IP 已被禁止访问</p><p>Access Denied</p></body></html>";

// After a closing answer the connection's unread input is drained for this
// long, so that closing does not reset the answer away before it is read.
constexpr std::chrono::milliseconds kLinger{2000};

// Read scratch shared by a thread's connections; only an unfinished head is
// kept per connection.
constexpr size_t kScratchBytes = 16384;

// More threads than this by default would cost the agent memory on large
// hosts for a page few visitors see.
constexpr size_t kMaxDefaultThreads = 8;

// The answer to every request, prepared once per configuration: the same
// bytes with a keep-alive and a closing head.
struct Answer {
  std::string keep_alive;
  std::string close;
  size_t body = 0;  // left out for HEAD
};

bool SafeUrl(std::string_view url) {
  if (url.empty()) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::shared_ptr<const Answer> MakeAnswer(const BlockPage& page, std::string& notice) {
  auto answer = std::make_shared<Answer>();
  std::string status, fields, body;
  if (page.mode == "redirect" && SafeUrl(page.url)) {
    status = "302 Found";
    fields = fmt::format("Location: {}\r\n", page.url);
  } else {
    if (page.mode == "redirect") {
      notice = page.url.empty() ? "拦截页为跳转模式但未设置跳转地址，已改为显示拦截页面"
                                : "拦截页跳转地址含有控制字符，已拒绝并改为显示拦截页面";
    }
    status = "403 Forbidden";
    body = page.html.empty() ? std::string(kFallbackPage) : page.html;
  }
  auto head = [&](std::string_view connection) {
    return fmt::format(
        "HTTP/1.1 {}\r\n{}Content-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nConnection: {}\r\n\r\n",
        status, fields, body.size(), connection);
  };
  answer->keep_alive = head("keep-alive") + body;
  answer->close = head("close") + body;
  answer->body = body.size();
  return answer;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// What a request head asks of the answer.
struct Request {
  bool valid = false;
  bool head_only = false;   // HEAD: no body
  bool keep_alive = false;
  bool chunked = false;     // a body of unknown length follows: answer and close
  uint64_t body = 0;        // Content-Length bytes to pass over
};

Request ParseHead(std::string_view head) {
  Request r;
  const size_t line_end = head.find('\n');
  const std::string_view line = Trim(head.substr(0, line_end));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return r;
  const std::string_view method = line.substr(0, sp1), version = line.substr(sp2 + 1);
  if (method.empty() || !version.starts_with("HTTP/1.")) return r;
  r.head_only = method == "HEAD";
  r.keep_alive = version != "HTTP/1.0";
  for (size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 1; pos < head.size();) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view field = head.substr(pos, end - pos);
    pos = end + 1;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon), value = Trim(field.substr(colon + 1));
    if (EqualsNoCase(name, "connection")) {
      if (ContainsNoCase(value, "close")) r.keep_alive = false;
      else if (ContainsNoCase(value, "keep-alive")) r.keep_alive = true;
    } else if (EqualsNoCase(name, "content-length")) {
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), r.body);
      if (ec != std::errc() || p != value.data() + value.size()) return r;
    } else if (EqualsNoCase(name, "transfer-encoding")) {
      r.chunked = true;
    }
  }
  r.valid = true;
  return r;
}

// The length of the head at the start of data (through its empty line), or
// 0 when it is not complete yet. Bare LF line ends are taken too.
size_t HeadLength(std::string_view data) {
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}

int BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// Listening sockets closed together unless handed on with release().
struct Listeners {
  std::vector<int> fds;
  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  ~Listeners() {
    for (int fd : fds) close(fd);
  }
  std::vector<int> release() { return std::exchange(fds, {}); }
};

// `count` listening sockets on one port, in one SO_REUSEPORT group. The first
// is bound before it joins the group, so that a port anyone else holds (with
// SO_REUSEPORT or not) is refused rather than shared; the others join it.
Result<std::vector<int>> Listen(const std::string& address, int port, size_t count) {
  if (port < 0 || port > 65535) return Fail(fmt::format("拦截页端口 {} 无效", port));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return Fail(fmt::format("拦截页监听地址 {} 无效", address));
  }
  Listeners made;
  const int one = 1;
  for (size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(fmt::format("拦截页服务无法创建套接字: {}", std::strerror(errno)));
    made.fds.push_back(fd);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (i > 0) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (i == 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) || listen(fd, 511) != 0) {
      return Fail(fmt::format("拦截页服务无法监听 {}:{}: {}", address, port, std::strerror(errno)));
    }
    if (i == 0) sa.sin_port = htons(static_cast<uint16_t>(BoundPort(fd)));  // port 0: the one it got
  }
  return made.release();
}

// Serving threads for threads = 0: the cores this process may run on.
size_t DefaultThreads() {
  cpu_set_t set;
  size_t cores = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set))
                                                             : std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, kMaxDefaultThreads);
}

}  // namespace

// One serving thread and everything it owns. Members under mutex are the
// mailbox from the controlling thread; total is shared by all threads; the
// rest belongs to the thread.
struct BlockPageServer::Loop {
  struct Connection {
    int fd = -1;
    std::string in;           // an unfinished head (or pipelined requests behind a blocked answer)
    std::string_view out;     // the unsent rest of an answer: in *owner or in static storage
    std::shared_ptr<const Answer> owner;
    uint64_t skip = 0;        // body bytes still to pass over
    bool closing = false;     // close once out is sent
    bool lingering = false;   // answered and shut for writing; draining input until EOF
    SteadyClock::time_point deadline;
  };

  Loop(const BlockPageLimits& l, std::atomic<size_t>& open_total) : limits(l), total(open_total) {}

  ~Loop() {
    for (auto& c : connections) {
      if (c) close(c->fd);
    }
    if (listener >= 0) close(listener);
    if (wake >= 0) close(wake);
    if (epoll >= 0) close(epoll);
  }

  const BlockPageLimits limits;
  std::atomic<size_t>& total;  // connections open in all threads
  int epoll = -1;
  int wake = -1;
  int listener = -1;
  bool listener_resting = false;  // out of the epoll set after a failed accept
  std::shared_ptr<const Answer> answer;
  std::vector<std::unique_ptr<Connection>> connections;  // by fd
  size_t open = 0;  // in this thread
  std::thread thread;

  std::mutex mutex;
  std::condition_variable applied_cv;
  // Guarded by mutex: the next answer and listener, and how many posts the
  // thread has taken in.
  std::shared_ptr<const Answer> next_answer;
  int next_listener = -1;
  bool stopping = false;
  uint64_t posted = 0, applied = 0;

  void Post(std::shared_ptr<const Answer> a, int new_listener) {
    std::unique_lock lock(mutex);
    next_answer = std::move(a);
    next_listener = new_listener;
    const uint64_t ticket = ++posted;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    applied_cv.wait(lock, [&] { return applied >= ticket; });
  }

  void TakeMail() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(wake, &count, sizeof count);
    std::lock_guard lock(mutex);
    if (next_answer) answer = std::move(next_answer);
    if (next_listener >= 0) {
      close(listener);  // also leaves the epoll set
      listener_resting = false;
      listener = next_listener;
      next_listener = -1;
      epoll_event ev{.events = EPOLLIN, .data = {.fd = listener}};
      epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
    }
    applied = posted;
    applied_cv.notify_all();
  }

  void Run() {
    std::vector<char> scratch(kScratchBytes);
    epoll_event events[128];
    auto next_sweep = SteadyClock::now() + std::chrono::seconds(1);
    while (true) {
      // With nothing to sweep the thread sleeps until something happens.
      const int n = epoll_wait(epoll, events, 128, open > 0 || listener_resting ? 1000 : -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake) {
          TakeMail();
          std::lock_guard lock(mutex);
          if (stopping) return;
        } else if (fd == listener) {
          Accept();
        } else if (Connection* c = Find(fd)) {
          if (events[i].events & (EPOLLERR | EPOLLHUP) && !(events[i].events & EPOLLIN)) {
            Close(c);
          } else if (events[i].events & EPOLLOUT) {
            Flush(c);
          } else {
            Read(c, scratch);
          }
        }
      }
      if (const auto now = SteadyClock::now(); now >= next_sweep) {
        Sweep(now);
        next_sweep = now + std::chrono::seconds(1);
      }
    }
  }

  Connection* Find(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < connections.size() ? connections[fd].get() : nullptr;
  }

  void Accept() {
    while (true) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or memory: the pending connection would wake
        // the loop again at once, so the port rests until the next sweep.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
          listener_resting = true;
        }
        return;
      }
      if (total.fetch_add(1) >= limits.max_connections) {
        total.fetch_sub(1);
        close(fd);
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (static_cast<size_t>(fd) >= connections.size()) connections.resize(fd + 64);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->deadline = SteadyClock::now() + limits.timeout;
      epoll_event ev{.events = EPOLLIN, .data = {.fd = fd}};
      if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        total.fetch_sub(1);
        close(fd);
        continue;
      }
      connections[fd] = std::move(c);
      ++open;
    }
  }

  void Close(Connection* c) {
    const int fd = c->fd;
    close(fd);  // also leaves the epoll set
    connections[fd].reset();
    --open;
    total.fetch_sub(1);
  }

  void Sweep(SteadyClock::time_point now) {
    for (auto& c : connections) {
      if (c && now >= c->deadline) Close(c.get());
    }
    if (listener_resting) {
      epoll_event ev{.events = EPOLLIN, .data = {.fd = listener}};
      epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
      listener_resting = false;
    }
  }

  void Watch(Connection* c, uint32_t events) {
    epoll_event ev{.events = events, .data = {.fd = c->fd}};
    epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &ev);
  }

  void Read(Connection* c, std::vector<char>& scratch) {
    const ssize_t n = recv(c->fd, scratch.data(), scratch.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Close(c);
    if (n < 0 || c->lingering) return;
    if (c->in.empty()) {
      Serve(c, std::string_view(scratch.data(), static_cast<size_t>(n)));
    } else {
      std::string data = std::move(c->in);
      c->in.clear();
      data.append(scratch.data(), static_cast<size_t>(n));
      Serve(c, data);
    }
  }

  // Answers the complete requests at the start of data and keeps the rest.
  void Serve(Connection* c, std::string_view data) {
    while (!data.empty()) {
      if (c->skip > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(c->skip, data.size()));
        c->skip -= take;
        data.remove_prefix(take);
        continue;
      }
      if (data.front() == '\r' || data.front() == '\n') {  // stray line ends between requests
        data.remove_prefix(1);
        continue;
      }
      const size_t length = HeadLength(data.substr(0, limits.max_head_bytes + 2));
      if (length == 0 || length > limits.max_head_bytes) {
        if (data.size() < limits.max_head_bytes) {
          c->in.assign(data);
          return;
        }
        Send(c, kHeadTooLarge, nullptr, true);
        return;
      }
      const Request r = ParseHead(data.substr(0, length));
      data.remove_prefix(length);
      if (!r.valid) {
        Send(c, kBadRequest, nullptr, true);
        return;
      }
      c->skip = r.body;
      c->deadline = SteadyClock::now() + limits.timeout;
      const bool closing = !r.keep_alive || r.chunked;
      const std::string& bytes = closing ? answer->close : answer->keep_alive;
      const std::string_view reply = std::string_view(bytes).substr(0, bytes.size() - (r.head_only ? answer->body : 0));
      if (!Send(c, reply, answer, closing) || closing) return;
      if (!c->out.empty()) {  // blocked: the rest waits until the answer is out
        c->in.assign(data);
        return;
      }
    }
  }

  // Sends bytes (held by owner, or static when it is null); what the socket
  // does not take now waits there, not copied. False when the connection is
  // gone.
  bool Send(Connection* c, std::string_view bytes, const std::shared_ptr<const Answer>& owner, bool closing) {
    c->closing = closing;
    const ssize_t n = send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Close(c);
      return false;
    }
    const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent < bytes.size()) {
      c->out = bytes.substr(sent);
      c->owner = owner;
      Watch(c, EPOLLOUT);
    } else if (closing) {
      Shut(c);
    }
    return true;
  }

  void Flush(Connection* c) {
    const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) Close(c);
      return;
    }
    c->out.remove_prefix(static_cast<size_t>(n));
    if (!c->out.empty()) return;
    c->owner.reset();
    if (c->closing) return Shut(c);
    Watch(c, EPOLLIN);
    if (!c->in.empty()) {
      std::string data = std::move(c->in);
      c->in.clear();
      Serve(c, data);
    }
  }

  // The answer is out: no more requests are read, and what the client still
  // sends is drained until it closes or the linger time ends.
  void Shut(Connection* c) {
    shutdown(c->fd, SHUT_WR);
    c->lingering = true;
    std::string().swap(c->in);
    c->deadline = SteadyClock::now() + std::min(limits.timeout, std::chrono::milliseconds(kLinger));
    Watch(c, EPOLLIN);
  }
};

BlockPageServer::BlockPageServer(BlockPageLimits limits) : limits_(std::move(limits)) {}

BlockPageServer::~BlockPageServer() { Stop(); }

Result<std::string> BlockPageServer::Start(const BlockPage& page) {
  if (!loops_.empty()) return Reconfigure(page);
  const size_t threads = limits_.threads > 0 ? limits_.threads : DefaultThreads();
  auto listeners = Listen(limits_.bind_address, page.listen_port, threads);
  if (!listeners) return std::unexpected(listeners.error());
  std::string notice;
  const std::shared_ptr<const Answer> answer = MakeAnswer(page, notice);
  std::vector<std::unique_ptr<Loop>> loops;
  for (int fd : *listeners) {
    auto loop = std::make_unique<Loop>(limits_, open_);
    loop->listener = fd;  // closed with the loop from here on
    loop->answer = answer;
    loop->epoll = epoll_create1(EPOLL_CLOEXEC);
    loop->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loops.push_back(std::move(loop));
  }
  for (auto& loop : loops) {
    epoll_event listen_ev{.events = EPOLLIN, .data = {.fd = loop->listener}};
    epoll_event wake_ev{.events = EPOLLIN, .data = {.fd = loop->wake}};
    if (loop->epoll < 0 || loop->wake < 0 || epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->listener, &listen_ev) != 0 ||
        epoll_ctl(loop->epoll, EPOLL_CTL_ADD, loop->wake, &wake_ev) != 0) {
      return Fail(fmt::format("拦截页服务无法启动: {}", std::strerror(errno)));
    }
  }
  port_ = BoundPort(loops.front()->listener);
  for (auto& loop : loops) loop->thread = std::thread([l = loop.get()] { l->Run(); });
  loops_ = std::move(loops);
  return notice;
}

Result<std::string> BlockPageServer::Reconfigure(const BlockPage& page) {
  if (loops_.empty()) return Start(page);
  std::vector<int> listeners(loops_.size(), -1);
  if (page.listen_port != 0 && page.listen_port != port_) {
    auto bound = Listen(limits_.bind_address, page.listen_port, loops_.size());
    if (!bound) return std::unexpected(bound.error());
    listeners = std::move(*bound);
    port_ = page.listen_port;
  }
  std::string notice;
  const std::shared_ptr<const Answer> answer = MakeAnswer(page, notice);
  for (size_t i = 0; i < loops_.size(); ++i) loops_[i]->Post(answer, listeners[i]);
  return notice;
}

void BlockPageServer::Stop() {
  for (auto& loop : loops_) {
    std::lock_guard lock(loop->mutex);
    loop->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(loop->wake, &one, sizeof one);
  }
  for (auto& loop : loops_) loop->thread.join();
  loops_.clear();  // closes every connection
  open_ = 0;
  port_ = 0;
}

bool BlockPageServer::running() const { return !loops_.empty(); }

int BlockPageServer::port() const { return port_; }

}  // namespace qor::agent
