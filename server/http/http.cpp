/*
 * Implements the side of the engine that needs no network code: header and query lookup, body
 * selection, the walk through the handler chain, and answers finished later. Run and Next share
 * index_, which Abort and Defer move far past the end to stop the chain. After Hold, Finish stores
 * the fill, the function given to Arm signals that it is ready, and Apply writes it into the
 * response.
 */
#include "server/http/http.h"

#include "server/http/internal.h"

namespace qor::http {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view in, bool plus_as_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%4" has size 2 and fails here, while "%41" has size 3,
      // passes and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view Request::GetHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (HeaderNameEquals(h.name, name)) return h.value;
  }
  return {};
}

std::string Request::RemoteIP() const {
  std::string_view ip = remote_addr;
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:8080" becomes "[::1]" here and "::1" once the brackets go.
  if (auto colon = ip.rfind(':'); colon != std::string_view::npos) ip = ip.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return std::string(ip);
}

bool Request::HasHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (HeaderNameEquals(h.name, name)) return true;
  }
  return false;
}

// Pairs whose key or value carries a malformed escape are skipped, as if
// absent; a key without '=' has the empty value.
std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::optional<std::string> k = PercentDecode(raw_key, true);
    if (!k || *k != key) continue;
    std::optional<std::string> v = PercentDecode(raw_value, true);
    // A bad value does not end the search: for key "a", "a=%zz&a=2" yields "2".
    if (!v) continue;
    return v;
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // The old entries go before the new strings are built, so name and value must not be views into
  // this response's own headers.
  std::erase_if(headers, [&](const Header& h) { return HeaderNameEquals(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
}

std::string_view Response::GetHeader(std::string_view name) const {
  for (const Header& h : headers) {
    if (HeaderNameEquals(h.name, name)) return h.value;
  }
  return {};
}

void Response::Send(int s, std::string_view content_type, std::string b) {
  status = s;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  body = std::move(b);
  shared_body.reset();
  static_body.reset();
  shared_pieces.clear();
}

std::string_view Response::BodyView() const {
  if (shared_body) return *shared_body;
  if (static_body) return *static_body;
  return body;
}

Context::Context(Request& rq, Response& rs) : req(rq), res(rs) {}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into values_, so a later Set that adds a key can invalidate it.
const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// index_ is the position of the handler running now. A handler calling Next()
// runs the rest itself; the loops of the outer frames then find index_ past
// the end and stop, so every handler runs once.
void Context::Run() {
  index_ = 0;
  if (!chain_) return;
  for (; index_ < chain_->size(); ++index_) (*(*chain_)[index_])(*this);
}

void Context::Next() {
  if (!chain_ || index_ >= kAborted) return;
  // With three handlers, the first calling Next() at index_ 0 runs those at 1 and 2 and leaves
  // index_ at 3; the loop in Run then steps to 4 and ends.
  for (++index_; index_ < chain_->size(); ++index_) (*(*chain_)[index_])(*this);
}

// The loops still running add 1 to index_ as they unwind. Half the range of size_t leaves room for
// that without wrapping to 0, and is why IsAborted tests with >=.
void Context::Abort() { index_ = kAborted; }

void Context::Defer() {
  deferred_ = true;
  Abort();
}

bool Context::IsAborted() const { return index_ >= kAborted; }

std::shared_ptr<HeldAnswer> Context::Hold() {
  // Repeated calls share one handle. It copies the cancel flag here, so a flag set on the context
  // afterwards would not reach it.
  if (!held_) held_ = std::make_shared<HeldAnswer>(cancelled_);
  return held_;
}

void HeldAnswer::Finish(Fill fill) {
  std::function<void()> deliver;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    fill_ = std::move(fill);
    // Copied under the lock but called after it is released, because delivery may lead to Apply,
    // which takes mu_ again. Before Arm it is empty, and nothing is called here.
    deliver = deliver_;
  }
  if (deliver) deliver();
}

bool HeldAnswer::Cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_acquire); }

void HeldAnswer::AfterFinish(std::function<void(const Response&)> after) {
  std::lock_guard lock(mu_);
  after_.push_back(std::move(after));
}

void HeldAnswer::Arm(std::function<void()> deliver) {
  bool finished;
  {
    std::lock_guard lock(mu_);
    deliver_ = deliver;
    // Whichever of Arm and Finish takes the lock second sees what the other stored and makes the
    // call, so with one Arm a finished answer is delivered once, in either order.
    finished = finished_;
  }
  if (finished) deliver();
}

void HeldAnswer::Apply(Response& res) {
  Fill fill;
  std::vector<std::function<void(const Response&)>> after;
  {
    std::lock_guard lock(mu_);
    // Everything is moved out first so that the callbacks run without mu_ held and may call back
    // into this object. Work added through AfterFinish after this point is not run by this call.
    fill = std::move(fill_);
    after.swap(after_);
    deliver_ = nullptr;  // it holds the connection
  }
  if (fill) fill(res);
  for (auto& f : after) f(res);
}

bool Context::Cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_acquire); }

}  // namespace qor::http
