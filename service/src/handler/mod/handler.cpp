#include "handler/mod/handler.h"

#include <cstdio>
#include <cstdlib>

namespace korvelServe::handler {

namespace {
std::map<std::string, ProvidedGoal, std::less<>>& goals() {
  static std::map<std::string, ProvidedGoal, std::less<>> instance;
  return instance;
}
}  // namespace

Handler::Handler(std::string type_name, HandlerFn body, Runs runs)
    : type_name_(std::move(type_name)), body_(std::move(body)), runs_(runs) {}

void Handler::handle(const http::Request& request, http::Response& response) const {
  body_(request, response);
}

bool provide(std::string_view type_name, HandlerFn body, Runs runs) {
  auto [it, inserted] = goals().emplace(std::string(type_name), ProvidedGoal{std::move(body), runs});
  if (!inserted) {
    std::fprintf(stderr, "handler provided twice: %.*s\n", static_cast<int>(type_name.size()), type_name.data());
    std::abort();
  }
  return true;
}

const std::map<std::string, ProvidedGoal, std::less<>>& provided_goals() { return goals(); }

}  // namespace korvelServe::handler
