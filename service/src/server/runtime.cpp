#include "server/runtime.h"

#include <thread>

namespace korvelServe::runtime {

IoRuntime::IoRuntime(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

boost::asio::io_context& IoRuntime::next() {
  auto& context = *contexts_[next_];
  next_ = (next_ + 1) % contexts_.size();
  return context;
}

void IoRuntime::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([this, i] { contexts_[i]->run(); });
  contexts_.front()->run();
  for (auto& t : threads) t.join();
}

}  // namespace korvelServe::runtime

namespace korvelServe::runtime {

void IoRuntime::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace korvelServe::runtime
