// The I/O runtime: one io_context per thread, so a connection's work never crosses threads
// and needs no strand; accepted connections are spread over the contexts in turn. Beside each
// context runs a reactor of the same count, on its own thread, for the HTTP/1.1 connections.
// Connections are taken on a context and thread of their own, so that a flood's connects are
// taken as fast as they come however long the connections' work keeps the other threads.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/door.h"
#include "server/reactor.h"

namespace korvelServe::runtime {

class IoRuntime {
 public:
  // Starts the threads of every context but the first, and the reactors; throws when a thread
  // cannot start.
  explicit IoRuntime(unsigned threads, IoBackend backend = Reactor::best_backend());
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& first() { return *contexts_.front(); }
  // The context of the accept loop alone.
  boost::asio::io_context& accepting() { return *accepting_; }
  IoBackend backend() const { return reactors_.front()->backend(); }
  // The context of the next connection; called from the accepting thread only.
  boost::asio::io_context& next() { return *next_shared(); }
  // The same, for a connection that holds it while it lives: a handler's thread may let the
  // connection go after the runtime.
  std::shared_ptr<boost::asio::io_context> next_shared();
  // The reactor of the next HTTP/1.1 connection; called from the accepting thread only.
  Reactor& next_reactor();
  // Through which other threads bring work to the contexts and reactors.
  const std::shared_ptr<Door>& door() const { return door_; }
  // Runs the first context on the calling thread until stop().
  void run();
  // Makes run() return and the reactors stop, and waits for the runtime's threads: what they used
  // may go once it returns (tests; the service itself never stops). Not from one of its threads.
  void stop();

 private:
  // A context whose pending work can be let go while the context itself stays.
  class Context : public boost::asio::io_context {
   public:
    using io_context::io_context;
    void drop_work() { shutdown(); }
  };

  std::vector<std::shared_ptr<Context>> contexts_;
  std::unique_ptr<Context> accepting_ = std::make_unique<Context>(1);
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
  std::vector<std::unique_ptr<Reactor>> reactors_;
  std::size_t next_reactor_ = 0;
  std::shared_ptr<Door> door_ = std::make_shared<Door>();
};

}  // namespace korvelServe::runtime
