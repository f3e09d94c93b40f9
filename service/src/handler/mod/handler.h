// A route's goal: a stateless handler with its type name.
//
// Handlers run on the blocking pool by default, so they may block (SDK calls, child processes,
// waits); only handlers that never block should ask for Runs::inline_on_io.
#pragma once

#include <functional>
#include <string>

#include "server/blocking_pool.h"
#include "server/message.h"

namespace korvelServe::handler {

using HandlerFn = std::function<void(const http::Request&, http::Response&)>;

enum class Runs { on_blocking_pool, inline_on_io };

// Who may call it: any local client, or only programs of the service's own user (or root).
enum class Callers { any_local, own_user };

// The envelope its route family answers in, so that a handler that fails with an exception
// still answers in it (code 500): typed {code, msg, data}, with data null or 0, or an object,
// with data null or without it. none: a plain HTTP 500.
enum class Envelope { none, typed, typed_zero_data, object, object_without_data };

class Handler {
 public:
  // family: the pool's, for the handlers that share a device and so run one at a time.
  Handler(std::string type_name, HandlerFn body, Runs runs, Callers callers = Callers::any_local,
          Envelope envelope = Envelope::none, runtime::Family family = {});

  const std::string& type_name() const { return type_name_; }
  Runs runs() const { return runs_; }
  Callers callers() const { return callers_; }
  Envelope envelope() const { return envelope_; }
  const runtime::Family& family() const { return family_; }
  void handle(const http::Request& request, http::Response& response) const;

 private:
  std::string type_name_;
  HandlerFn body_;
  Runs runs_;
  Callers callers_;
  Envelope envelope_;
  runtime::Family family_;
};

}  // namespace korvelServe::handler
