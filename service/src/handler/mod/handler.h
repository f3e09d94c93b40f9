// A route's goal: a stateless handler with its type name. Handler modules provide the goals
// that the route table names; a goal nobody provides answers "not available".
//
// Plugging a handler in (from the module's own .cpp, no shared file to edit):
//
//   void info(const http::Request& request, http::Response& response) { ... }
//   const bool provided = provide("korvelServe::handler::head_phones::info", info);
//
// Handlers run on the blocking pool by default, so they may block (SDK calls, child processes,
// waits); only handlers that never block should ask for Runs::inline_on_io.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "server/message.h"

namespace korvelServe::handler {

using HandlerFn = std::function<void(const http::Request&, http::Response&)>;

enum class Runs { on_blocking_pool, inline_on_io };

class Handler {
 public:
  Handler(std::string type_name, HandlerFn body, Runs runs);

  const std::string& type_name() const { return type_name_; }
  Runs runs() const { return runs_; }
  void handle(const http::Request& request, http::Response& response) const;

 private:
  std::string type_name_;
  HandlerFn body_;
  Runs runs_;
};

struct ProvidedGoal {
  HandlerFn body;
  Runs runs;
};

// Registers the implementation of the goal with that type name; meant for a namespace-scope
// initialiser. Returns true so it can initialise a constant.
bool provide(std::string_view type_name, HandlerFn body, Runs runs = Runs::on_blocking_pool);

// Every goal provided so far, by type name.
const std::map<std::string, ProvidedGoal, std::less<>>& provided_goals();

}  // namespace korvelServe::handler
