#include "server/runtime.h"

#include <system_error>

#include <boost/asio/ip/tcp.hpp>

namespace korvelServe::runtime {

namespace {

std::vector<std::unique_ptr<Reactor>> make_reactors(std::size_t count, IoBackend backend) {
  std::vector<std::unique_ptr<Reactor>> reactors;
  for (std::size_t i = 0; i < count; ++i) reactors.push_back(std::make_unique<Reactor>(backend));
  return reactors;
}

// A kernel that let one ring be made may still refuse the reactors' (its limits on locked
// memory or on rings a user may have): then every reactor runs on epoll.
std::vector<std::unique_ptr<Reactor>> make_reactors_falling_back(std::size_t count, IoBackend backend) {
  try {
    return make_reactors(count, backend);
  } catch (const std::system_error&) {
    if (backend != IoBackend::io_uring) throw;
    return make_reactors(count, IoBackend::epoll);
  }
}

}  // namespace

IoRuntime::IoRuntime(unsigned threads, IoBackend backend) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    contexts_.push_back(std::make_shared<Context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  guards_.push_back(boost::asio::make_work_guard(*accepting_));
  try {
    // A context's sockets make its reactor on first use, which takes descriptors: made now, while
    // they can be had, so that a connection taken at the open-file limit does not fail for them.
    for (auto& context : contexts_) boost::asio::ip::tcp::socket{*context};
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads_.emplace_back([this, i] { contexts_[i]->run(); });
    threads_.emplace_back([this] { accepting_->run(); });
    reactors_ = make_reactors_falling_back(contexts_.size(), backend);
  } catch (...) {
    stop();
    throw;
  }
}

// What a context or a reactor still holds may, as it goes, post to any other (a connection's
// budget hands memory back on the first context): all of it goes while every one is there. What
// other threads still hold brings nothing once the door is shut.
IoRuntime::~IoRuntime() {
  stop();
  door_->shut();
  for (auto& reactor : reactors_) reactor->drop_sockets();
  for (auto& context : contexts_) context->drop_work();
  accepting_->drop_work();
}

std::shared_ptr<boost::asio::io_context> IoRuntime::next_shared() {
  auto context = contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return context;
}

Reactor& IoRuntime::next_reactor() {
  auto& reactor = *reactors_[next_reactor_];
  next_reactor_ = (next_reactor_ + 1) % reactors_.size();
  return reactor;
}

void IoRuntime::run() { contexts_.front()->run(); }

void IoRuntime::stop() {
  accepting_->stop();
  for (auto& context : contexts_) context->stop();
  for (auto& reactor : reactors_) reactor->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace korvelServe::runtime
