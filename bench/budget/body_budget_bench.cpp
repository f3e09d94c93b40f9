// One settle of the process's body budget with N asks waiting, each of another user's connection
// whose user holds its quarter already, with room left in the budget: asks that each settle must
// pass over. A waiting connection asking again for what it asks (each frame of a waiting HTTP/2
// connection does), and the own user's connection giving back a KiB and taking it again: both
// should cost the same at 10, 100, 250 and 1,000 waiting asks.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "server/body_budget.h"

namespace {

using korvelServe::http::BodyAccount;
using korvelServe::http::BodyBudget;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr unsigned kOwnUser = 1000;
constexpr unsigned kOtherUser = 65534;

struct Waiting {
  std::shared_ptr<BodyBudget> budget =
      std::make_shared<BodyBudget>(BodyBudget::Shape{32 * kMiB, 2 * kMiB, 80 * 1024}, nullptr);
  std::shared_ptr<BodyAccount> own = budget->open(kOwnUser, false);
  std::shared_ptr<BodyAccount> quarter = budget->open(kOtherUser, true);
  std::vector<std::shared_ptr<BodyAccount>> asks;

  explicit Waiting(std::int64_t count) {
    quarter->reserve(8 * kMiB);
    own->reserve(16 * kMiB);
    for (std::int64_t i = 0; i < count; ++i) {
      asks.push_back(budget->open(kOtherUser, true));
      asks.back()->reserve(kMiB);
    }
  }
};

void BM_WaitingAskAskedAgain(benchmark::State& state) {
  Waiting waiting(state.range(0));
  auto& last = *waiting.asks.back();
  for (auto _ : state) benchmark::DoNotOptimize(last.settle(kMiB));
}

void BM_KiBGivenBackAndTakenAgain(benchmark::State& state) {
  Waiting waiting(state.range(0));
  for (auto _ : state) {
    waiting.own->release(1024);
    benchmark::DoNotOptimize(waiting.own->reserve(1024));
  }
}

BENCHMARK(BM_WaitingAskAskedAgain)->Arg(10)->Arg(100)->Arg(250)->Arg(1000);
BENCHMARK(BM_KiBGivenBackAndTakenAgain)->Arg(10)->Arg(100)->Arg(250)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
