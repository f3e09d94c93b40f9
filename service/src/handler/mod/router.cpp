/*
 * Splits paths into segments and searches the router tree depth-first for the goal of a method and
 * path. match_from consumes this router's constant segments, notes that the path was reached, and
 * takes the first goal whose method equals the request's. Otherwise it gathers the methods of the
 * goals there for a 405, then tries every child from the same position.
 */
#include "handler/mod/router.h"

#include <algorithm>

namespace korvelServe::handler {

// Empty segments are dropped, so "/a//b/" and "a/b" both give {a, b}, and "/" gives no segments.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (!segment.empty()) segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

Router::Router(std::string_view pattern) {
  for (auto s : split_path(pattern)) segments_.emplace_back(s);
}

Router& Router::add(Router child) {
  children_.push_back(std::move(child));
  return *this;
}

Router& Router::goal(std::string_view method, std::shared_ptr<const Handler> handler) {
  Router child;
  child.method_ = std::string(method);
  child.handler_ = std::move(handler);
  return add(std::move(child));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  match_from(method, split_path(path), 0, result);
  if (result.handler) result.allowed.clear();
  return result;
}

void Router::match_from(std::string_view method, const std::vector<std::string_view>& segments, std::size_t at,
                        Match& result) const {
  for (const auto& s : segments_) {
    // A path that ends inside the pattern is a prefix of the paths beneath it.
    if (at == segments.size()) {
      result.path_matched = true;
      return;
    }
    if (segments[at++] != s) return;
  }
  if (at == segments.size()) {
    result.path_matched = true;
    // The first accepting goal in depth-first order wins, and goals met after it add no methods to
    // the list.
    if (handler_ && !result.handler) {
      if (*method_ == method)
        result.handler = handler_.get();
      else if (std::find(result.allowed.begin(), result.allowed.end(), *method_) == result.allowed.end())
        result.allowed.push_back(*method_);
    }
  }
  for (const auto& child : children_) child.match_from(method, segments, at, result);
}

}  // namespace korvelServe::handler
