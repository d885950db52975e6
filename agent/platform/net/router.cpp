#include "agent/platform/net/router.h"

#include <algorithm>
#include <fmt/format.h>

namespace vantle {
namespace {

enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// combine: the relation of two patterns from the relations of two of their parts.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent: return r2;
    case Rel::kDisjoint: return Rel::kDisjoint;
    case Rel::kOverlaps: return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    default:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
}

struct Segment {
  enum Kind { kLiteral, kWild, kMulti, kEnd } kind = kLiteral;
  std::string text;  // literal text or wildcard name
};

Rel compareSegments(const Segment& a, const Segment& b) {
  using K = Segment::Kind;
  if (a.kind == K::kMulti && b.kind == K::kMulti) return Rel::kEquivalent;
  if (a.kind == K::kMulti) return Rel::kMoreGeneral;
  if (b.kind == K::kMulti) return Rel::kMoreSpecific;
  if (a.kind == K::kWild && b.kind == K::kWild) return Rel::kEquivalent;
  if (a.kind == K::kWild) return b.kind == K::kEnd ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.kind == K::kWild) return a.kind == K::kEnd ? Rel::kDisjoint : Rel::kMoreSpecific;
  if (a.kind == b.kind && a.text == b.text) return Rel::kEquivalent;
  return Rel::kDisjoint;
}

std::vector<std::string_view> splitPath(std::string_view rawPath) {
  std::vector<std::string_view> out;
  std::string_view rest = rawPath.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

}  // namespace

struct Router::Pattern {
  std::string text;
  std::string method;  // "" for any
  std::vector<Segment> segments;
  Handler handler;
  RouteRun run = RouteRun::kThread;

  bool multi() const { return segments.back().kind == Segment::kMulti; }

  Rel compareMethods(const Pattern& o) const {
    if (method == o.method) return Rel::kEquivalent;
    if (method.empty()) return Rel::kMoreGeneral;
    if (o.method.empty()) return Rel::kMoreSpecific;
    if (method == "GET" && o.method == "HEAD") return Rel::kMoreGeneral;
    if (method == "HEAD" && o.method == "GET") return Rel::kMoreSpecific;
    return Rel::kDisjoint;
  }

  Rel comparePaths(const Pattern& o) const {
    if (segments.size() != o.segments.size() && !multi() && !o.multi()) return Rel::kDisjoint;
    Rel rel = Rel::kEquivalent;
    size_t n = std::min(segments.size(), o.segments.size());
    for (size_t i = 0; i < n; ++i) {
      rel = combine(rel, compareSegments(segments[i], o.segments[i]));
      if (rel == Rel::kDisjoint) return rel;
    }
    if (segments.size() == o.segments.size()) return rel;
    if (segments.size() < o.segments.size() && multi()) return combine(rel, Rel::kMoreGeneral);
    if (o.segments.size() < segments.size() && o.multi()) return combine(rel, Rel::kMoreSpecific);
    return Rel::kDisjoint;
  }

  Rel compare(const Pattern& o) const {
    Rel m = compareMethods(o);
    if (m == Rel::kDisjoint) return m;
    return combine(m, comparePaths(o));
  }

  bool methodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // matchPath: whether the path's segments match; fills the wildcard values.
  bool matchPath(const std::vector<std::string_view>& segs,
                 std::vector<std::pair<std::string, std::string>>* values) const {
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      if (s.kind == Segment::kMulti) {
        if (i >= segs.size()) return false;
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest += '/';
          rest += segs[j];
        }
        auto v = percentDecode(rest);
        if (!v) return false;
        if (values && !s.text.empty()) values->emplace_back(s.text, std::move(*v));
        return true;
      }
      if (i >= segs.size()) return false;
      if (s.kind == Segment::kEnd) {
        if (!segs[i].empty() || i + 1 != segs.size()) return false;
        continue;
      }
      auto v = percentDecode(segs[i]);
      if (!v) return false;
      if (s.kind == Segment::kWild) {
        if (v->empty()) return false;
        if (values) values->emplace_back(s.text, std::move(*v));
      } else if (*v != s.text) {
        return false;
      }
    }
    return segs.size() == segments.size();
  }

  // exactMatch: whether the pattern names exactly this path, not a path below it.
  bool exactMatch(std::string_view path) const {
    if (!multi()) return true;
    if (path.empty() || path.back() != '/') return false;
    return segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

Router::Router() = default;
Router::~Router() = default;

Status Router::handle(std::string_view text, Handler handler, RouteRun run) {
  auto p = std::make_unique<Pattern>();
  p->text = std::string(text);
  p->handler = std::move(handler);
  p->run = run;
  std::string_view rest = text;
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (char c : p->method) {
      if (!(c >= 'A' && c <= 'Z')) return fail(fmt::format("pattern {:?}: bad method", text));
    }
  }
  if (!rest.starts_with("/")) return fail(fmt::format("pattern {:?}: path must start with /", text));
  auto segs = splitPath(rest);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    bool last = i + 1 == segs.size();
    Segment seg;
    if (s.empty()) {
      if (!last) return fail(fmt::format("pattern {:?}: empty segment", text));
      seg.kind = Segment::kMulti;  // trailing slash: the subtree
    } else if (s.front() == '{') {
      if (s.back() != '}') return fail(fmt::format("pattern {:?}: bad wildcard", text));
      std::string_view name = s.substr(1, s.size() - 2);
      if (name == "$") {
        if (!last) return fail(fmt::format("pattern {:?}: {{$}} not at the end", text));
        seg.kind = Segment::kEnd;
      } else if (name.ends_with("...")) {
        if (!last) return fail(fmt::format("pattern {:?}: {{...}} not at the end", text));
        seg.kind = Segment::kMulti;
        seg.text = std::string(name.substr(0, name.size() - 3));
      } else {
        seg.kind = Segment::kWild;
        seg.text = std::string(name);
      }
      if ((seg.kind != Segment::kEnd && seg.text.empty())) {
        return fail(fmt::format("pattern {:?}: empty wildcard name", text));
      }
    } else {
      auto lit = percentDecode(s);
      if (!lit || s.find_first_of("{}") != std::string_view::npos) {
        return fail(fmt::format("pattern {:?}: bad segment", text));
      }
      seg.text = std::move(*lit);
    }
    // "{$}" right after a trailing slash: "/a/{$}" splits as "a", "{$}".
    p->segments.push_back(std::move(seg));
  }
  for (const auto& q : patterns_) {
    Rel r = p->compare(*q);
    if (r == Rel::kEquivalent || r == Rel::kOverlaps) {
      return fail(fmt::format("pattern {:?} conflicts with {:?}", text, q->text));
    }
  }
  patterns_.push_back(std::move(p));
  return {};
}

std::string cleanURLPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (path.back() == '/' || last == "." || last == "..") out += '/';
  return out;
}

void Router::serve(Request& r, ResponseWriter& w) const {
  const std::string& path = r.path();
  if (r.method() != "CONNECT") {
    std::string clean = cleanURLPath(path);
    if (clean != path) {
      std::string url = escapePath(clean);
      if (!r.rawQuery().empty()) url += "?" + r.rawQuery();
      return redirect(r, w, url, 301);
    }
  }
  auto find = [&](std::string_view rawPath, bool* pathMatched) -> const Pattern* {
    auto segs = splitPath(rawPath);
    const Pattern* best = nullptr;
    for (const auto& p : patterns_) {
      if (!p->matchPath(segs, nullptr)) continue;
      if (pathMatched) *pathMatched = true;
      if (!p->methodMatches(r.method())) continue;
      if (!best || p->compare(*best) == Rel::kMoreSpecific) best = p.get();
    }
    return best;
  };
  bool pathMatched = false;
  const Pattern* best = find(r.rawPath(), &pathMatched);
  if ((!best || !best->exactMatch(r.rawPath())) && !r.rawPath().ends_with("/")) {
    std::string slashed = r.rawPath() + "/";
    const Pattern* sub = find(slashed, nullptr);
    if (sub && sub->exactMatch(slashed)) {
      if (!r.rawQuery().empty()) slashed += "?" + r.rawQuery();
      return redirect(r, w, slashed, 301);
    }
  }
  if (!best) {
    if (pathMatched) {
      std::vector<std::string> allow;
      auto segs = splitPath(r.rawPath());
      for (const auto& p : patterns_) {
        if (p->method.empty() || !p->matchPath(segs, nullptr)) continue;
        allow.push_back(p->method);
        if (p->method == "GET") allow.push_back("HEAD");
      }
      std::sort(allow.begin(), allow.end());
      allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
      w.Header().set("Allow", fmt::format("{}", fmt::join(allow, ", ")));
      return writePlainError(w, 405, "Method not allowed");
    }
    return writePlainError(w, 404, "404 page not found");
  }
  if (r.onEventLoop() && best->run == RouteRun::kThread) return r.sendToThread();
  std::vector<std::pair<std::string, std::string>> values;
  best->matchPath(splitPath(r.rawPath()), &values);
  for (auto& [k, v] : values) r.setPathValue(k, std::move(v));
  r.setPattern(best->text);
  best->handler(r, w);
}

Handler Router::handler() const {
  return [this](Request& r, ResponseWriter& w) { serve(r, w); };
}

}  // namespace vantle
