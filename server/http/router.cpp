/*
 * Keeps a tree of path segments for each HTTP method and turns a request's method and path into
 * the list of handlers to run. Registration puts a route into the tree, stores it, then rebuilds
 * the pointer chains that lookup hands out. A lookup walks the tree and returns pointers to those
 * chains together with copies of the route's settings and captured parameters. Rebuilding clears
 * and refills the same vectors under no lock, so registration has to be finished before requests
 * are served, and the router must outlive the matches taken from it.
 */
#include <deque>
#include <optional>
#include <stdexcept>

#include "server/http/http.h"

namespace qor::http {

namespace {

// Held by unique_ptr, so its address stays fixed while the tree nodes point to it. The chains
// point into own and gate, so a change to either, or to the global middleware, needs a Rebuild.
struct Route {
  std::string method;
  std::string path;
  std::optional<size_t> body_limit;
  std::vector<HandlerFunc> own;           // group middleware, then the handler
  std::vector<const HandlerFunc*> chain;  // global middleware, then own
  std::optional<HandlerFunc> gate;        // see Router::BodyGate
  std::vector<const HandlerFunc*> gate_chain;  // group middleware, gate, kLetThrough
  Pool pool = Pool::Worker;
};

// The transparent hash lets the maps be searched with a string_view, without building a
// std::string for each segment of a request.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One position of the segment tree of a method.
struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> statics;
  // A vector, not a map: the children are tried in the order they were added, and the first one
  // that leads to a route wins.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> params;  // ":name" children
  std::string wildcard_name;
  Route* wildcard = nullptr;  // "*name" ending here
  Route* route = nullptr;     // the pattern ends at this node
};

using Captures = std::vector<std::pair<std::string_view, std::string_view>>;

// `rest` is the path after the slash that ends the part already matched; it is
// a view into the request path, so the slash sits just before rest.data().
const Route* MatchNode(const Node& node, std::string_view rest, Captures& caps) {
  // For "/a/b" the first call gets "a/b": seg is "a" and tail "b". A trailing slash leaves an
  // empty last segment, so "/ping/" looks for a child "" below "ping" and doesn't match "/ping".
  size_t slash = rest.find('/');
  bool last = slash == std::string_view::npos;
  std::string_view seg = rest.substr(0, slash);
  std::string_view tail = last ? std::string_view{} : rest.substr(slash + 1);

  // Literal text goes first, but a dead end below it falls through to the parameters. With
  // "/a/b/d" and "/a/:x/c" registered, "/a/b/c" enters "b", finds no "c" there, then matches with
  // x = "b".
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    const Node& child = *it->second;
    const Route* r = last ? child.route : MatchNode(child, tail, caps);
    if (r) return r;
  }
  // An empty segment never fills a parameter, so "/x/" doesn't match "/x/:id".
  if (!seg.empty()) {
    for (const auto& [name, child] : node.params) {
      caps.emplace_back(name, seg);
      const Route* r = last ? child->route : MatchNode(*child, tail, caps);
      if (r) return r;
      // A failed branch must leave caps as it found it, or its capture would show up among the
      // parameters of the route that matches later.
      caps.pop_back();
    }
  }
  if (node.wildcard) {
    caps.emplace_back(node.wildcard_name, std::string_view(rest.data() - 1, rest.size() + 1));
    return node.wildcard;
  }
  return nullptr;
}

// Joins with exactly one slash at the seam: "/api" and "health" give "/api/health", as do "/api/"
// and "/health". When one side is empty the other is returned unchanged.
std::string JoinPath(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  if (base.empty()) return std::string(rel);
  bool base_slash = base.back() == '/';
  bool rel_slash = rel.front() == '/';
  if (base_slash && rel_slash) return std::string(base) + std::string(rel.substr(1));
  if (!base_slash && !rel_slash) return std::string(base) + "/" + std::string(rel);
  return std::string(base) + std::string(rel);
}

constexpr const char* kGatePassed = "http.gate_passed";

// The last link of a gate chain: reached only when no link aborted the chain.
const HandlerFunc kLetThrough = [](Context& ctx) { ctx.Set(kGatePassed, true); };

}  // namespace

struct Router::Impl {
  // The chains hold pointers to these elements; appending to a deque doesn't move the ones already
  // there.
  std::deque<HandlerFunc> global;
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<RouteInfo> infos;
  std::unordered_map<std::string, Node, StringHash, std::equal_to<>> trees;
  HandlerFunc no_route = [](Context& c) { c.res.Send(404, "text/plain; charset=utf-8", "404 page not found"); };
  std::vector<const HandlerFunc*> fallback_chain;
  // The global middleware with no handler after it, given out for routes with a gate so that a
  // refusal can still pass through that middleware.
  std::vector<const HandlerFunc*> global_chain;

  // The route registered for exactly this method and pattern; throws
  // std::logic_error when there is none.
  Route& Registered(std::string_view method, std::string_view path);

  // Recomputes the chains of all routes from scratch, which is why middleware added by Use also
  // applies to routes registered before it.
  void Rebuild() {
    for (auto& r : routes) {
      r->chain.clear();
      for (const HandlerFunc& h : global) r->chain.push_back(&h);
      for (const HandlerFunc& h : r->own) r->chain.push_back(&h);
      r->gate_chain.clear();
      if (r->gate) {
        // Stops before the last element, the handler: own = {api, admin, handler} gives api,
        // admin, gate, kLetThrough. Writing i + 1 on the left keeps an empty own from wrapping
        // below zero.
        for (size_t i = 0; i + 1 < r->own.size(); ++i) r->gate_chain.push_back(&r->own[i]);
        r->gate_chain.push_back(&*r->gate);
        r->gate_chain.push_back(&kLetThrough);
      }
    }
    global_chain.clear();
    for (const HandlerFunc& h : global) global_chain.push_back(&h);
    fallback_chain.clear();
    for (const HandlerFunc& h : global) fallback_chain.push_back(&h);
    fallback_chain.push_back(&no_route);
  }
};

// The first Rebuild puts no_route into the fallback chain, so a router with nothing registered
// still has an answer to give.
Router::Router() : impl_(std::make_unique<Impl>()) { impl_->Rebuild(); }
Router::~Router() = default;

void Router::Use(HandlerFunc middleware) {
  impl_->global.push_back(std::move(middleware));
  impl_->Rebuild();
}

RouteGroup Router::Group(std::string_view prefix, std::vector<HandlerFunc> middleware) {
  return RouteGroup(*this, std::string(prefix), std::move(middleware));
}

void Router::Handle(std::string_view method, std::string_view path, HandlerFunc h, std::string_view name,
                    Pool pool) {
  std::vector<HandlerFunc> chain;
  chain.push_back(std::move(h));
  Add(method, std::string(path), std::move(chain), name, pool);
}
void Router::GET(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) {
  Handle("GET", path, std::move(h), name, pool);
}
void Router::POST(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) {
  Handle("POST", path, std::move(h), name, pool);
}
void Router::PUT(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) {
  Handle("PUT", path, std::move(h), name, pool);
}
void Router::DELETE(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) {
  Handle("DELETE", path, std::move(h), name, pool);
}
void Router::HEAD(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) {
  Handle("HEAD", path, std::move(h), name, pool);
}

// The last element of chain is the handler, those before it are group middleware. Throws
// std::logic_error for a bad or duplicate pattern; nodes created on the way may remain, but
// without a route they match nothing.
void Router::Add(std::string_view method, std::string path, std::vector<HandlerFunc> chain,
                 std::string_view name, Pool pool) {
  if (path.empty() || path.front() != '/') {
    throw std::logic_error("route path must begin with '/': " + path);
  }
  auto route = std::make_unique<Route>();
  route->method = method;
  route->path = path;
  route->own = std::move(chain);
  route->pool = pool;

  Node* node = &impl_->trees[std::string(method)];
  // A view into path, which is why path is copied, not moved, into the route above.
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    bool last = slash == std::string_view::npos;
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg.front() == '*') {
      if (!last) throw std::logic_error("wildcard must be the last segment: " + path);
      if (node->wildcard) throw std::logic_error("route registered twice: " + std::string(method) + " " + path);
      node->wildcard_name = std::string(seg.substr(1));
      node->wildcard = route.get();
      break;
    }
    std::unique_ptr<Node>* child = nullptr;
    // Names matter here: "/x/:id" and "/x/:key" get separate nodes and don't count as duplicates.
    // For "/x/5" the one added first is chosen.
    if (!seg.empty() && seg.front() == ':') {
      std::string_view pname = seg.substr(1);
      for (auto& [n, c] : node->params) {
        if (n == pname) child = &c;
      }
      if (!child) child = &node->params.emplace_back(std::string(pname), nullptr).second;
    } else {
      // An empty segment is stored as the literal child "": "/" is that child of the root, and
      // "/admin/" has it below "admin".
      child = &node->statics[std::string(seg)];
    }
    if (!*child) *child = std::make_unique<Node>();
    node = child->get();
    if (last) {
      if (node->route) throw std::logic_error("route registered twice: " + std::string(method) + " " + path);
      node->route = route.get();
      break;
    }
    rest = rest.substr(slash + 1);
  }

  impl_->infos.push_back({std::string(method), path, std::string(name)});
  // Moving the unique_ptr leaves the Route where it is, so the raw pointer just put in the tree
  // stays valid.
  impl_->routes.push_back(std::move(route));
  impl_->Rebuild();
}

void Router::NoRoute(HandlerFunc h) {
  impl_->no_route = std::move(h);
  impl_->Rebuild();
}

// Compares with the pattern as registered, such as "/x/:id", not with a request path. Routes of a
// group need their full joined path.
Route& Router::Impl::Registered(std::string_view method, std::string_view path) {
  for (auto& route : routes) {
    if (route->method == method && route->path == path) return *route;
  }
  throw std::logic_error("no route " + std::string(method) + " " + std::string(path));
}

// Needs no Rebuild, since Find reads the limit from the route on each lookup and no chain depends
// on it.
void Router::BodyLimit(std::string_view method, std::string_view path, size_t bytes) {
  impl_->Registered(method, path).body_limit = bytes;
}

void Router::BodyGate(std::string_view method, std::string_view path, HandlerFunc check) {
  impl_->Registered(method, path).gate = std::move(check);
  impl_->Rebuild();
}

// The presence of the value counts, not its content: kLetThrough, at the end of the gate chain,
// sets it when no link before it aborted.
bool Router::GatePassed(const Context& ctx) { return ctx.Get(kGatePassed) != nullptr; }

const std::vector<RouteInfo>& Router::Routes() const { return impl_->infos; }

// Expects the path without its query. Segments are compared undecoded, so "a%2Fb" stays a single
// segment. An empty path, one without a leading slash such as "*", or an unknown method ends in
// the fallback chain with full_path left unset.
Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  const Route* route = nullptr;
  Captures caps;
  if (!path.empty() && path.front() == '/') {
    if (auto it = impl_->trees.find(method); it != impl_->trees.end()) {
      route = MatchNode(it->second, path.substr(1), caps);
    }
  }
  if (!route) {
    m.chain = &impl_->fallback_chain;
    return m;
  }
  m.chain = &route->chain;
  m.full_path = route->path;
  m.pool = route->pool;
  m.body_limit = route->body_limit;
  if (route->gate) {
    m.gate = &route->gate_chain;
    m.global = &impl_->global_chain;
  }
  m.params.reserve(caps.size());
  // The captures are views into the request path and the tree; the copies let the match outlive
  // the request path.
  for (const auto& [k, v] : caps) m.params.emplace_back(std::string(k), std::string(v));
  return m;
}

RouteGroup::RouteGroup(Router& router, std::string prefix, std::vector<HandlerFunc> middleware)
    : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

// Copies the parent's middleware and appends the new ones, so outer groups run first and the
// parent group stays unchanged.
RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<HandlerFunc> middleware) const {
  std::vector<HandlerFunc> mw = middleware_;
  for (HandlerFunc& h : middleware) mw.push_back(std::move(h));
  return RouteGroup(router_, JoinPath(prefix_, prefix), std::move(mw));
}

// Each route gets its own copy of the group's middleware, so the group object may be gone by the
// time requests arrive.
void RouteGroup::Handle(std::string_view method, std::string_view path, HandlerFunc h,
                        std::string_view name, Pool pool) const {
  std::vector<HandlerFunc> chain = middleware_;
  chain.push_back(std::move(h));
  router_.Add(method, JoinPath(prefix_, path), std::move(chain), name, pool);
}

void RouteGroup::GET(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) const {
  Handle("GET", path, std::move(h), name, pool);
}
void RouteGroup::POST(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) const {
  Handle("POST", path, std::move(h), name, pool);
}
void RouteGroup::PUT(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) const {
  Handle("PUT", path, std::move(h), name, pool);
}
void RouteGroup::DELETE(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) const {
  Handle("DELETE", path, std::move(h), name, pool);
}
void RouteGroup::HEAD(std::string_view path, HandlerFunc h, std::string_view name, Pool pool) const {
  Handle("HEAD", path, std::move(h), name, pool);
}

}  // namespace qor::http
