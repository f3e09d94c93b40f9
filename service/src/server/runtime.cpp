#include "server/runtime.h"

namespace korvelServe::runtime {

IoRuntime::IoRuntime(unsigned threads, IoBackend backend) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  try {
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads_.emplace_back([this, i] { contexts_[i]->run(); });
    for (std::size_t i = 0; i < contexts_.size(); ++i) reactors_.push_back(std::make_unique<Reactor>(backend));
  } catch (...) {
    stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

IoRuntime::~IoRuntime() {
  stop();
  for (auto& t : threads_) t.join();
}

boost::asio::io_context& IoRuntime::next() {
  auto& context = *contexts_[next_];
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
  for (auto& context : contexts_) context->stop();
  for (auto& reactor : reactors_) reactor->stop();
}

}  // namespace korvelServe::runtime
