// A tree of routers with constant path segments and method filters. A request reaches a goal
// when the patterns from the root down consume its whole path and the goal's filter accepts
// its method; a path consumed by some chain without such a goal, or a prefix of a goal's path, is
// 405, any other path 404.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/mod/handler.h"

namespace korvelServe::handler {

class Router {
 public:
  explicit Router(std::string_view pattern = {});

  Router& add(Router child);
  // A child with no pattern that holds the goal behind the method filter.
  Router& goal(std::string_view method, std::shared_ptr<const Handler> handler);

  struct Match {
    const Handler* handler = nullptr;  // set when a goal accepts the request
    bool path_matched = false;         // some chain consumed the whole path, or the path ended inside one
    // Methods of the goals at such chains, for a 405 (empty when a goal accepts the request,
    // so that a routed request makes no list).
    std::vector<std::string> allowed;
  };
  Match match(std::string_view method, std::string_view path) const;

  // Visits every goal with its full path and method, in registration order.
  template <class Visit>
  void for_each_goal(Visit&& visit, std::string prefix = {}) const;

 private:
  void match_from(std::string_view method, const std::vector<std::string_view>& segments, std::size_t at,
                  Match& result) const;

  std::vector<std::string> segments_;
  std::optional<std::string> method_;
  std::shared_ptr<const Handler> handler_;
  std::vector<Router> children_;
};

std::vector<std::string_view> split_path(std::string_view path);

template <class Visit>
void Router::for_each_goal(Visit&& visit, std::string prefix) const {
  for (const auto& s : segments_) prefix += "/" + s;
  if (handler_) visit(prefix.empty() ? std::string("/") : prefix, *method_, *handler_);
  for (const auto& child : children_) child.for_each_goal(visit, prefix);
}

}  // namespace korvelServe::handler
