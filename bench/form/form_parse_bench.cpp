// A URL-encoded body of N distinct field names read into a record: within the field limit (256)
// the time per name should stay flat, past it the read ends at the limit, so the time does not
// grow with N (Complexity reports the fitted order).
#include <benchmark/benchmark.h>

#include <string>

#include "utils/common/records.h"

namespace {

std::string distinct_names_body(std::int64_t names) {
  std::string body;
  // Appended piece by piece: GCC's optimiser misreads `"n" + std::to_string(i)` as an
  // overlapping copy (-Wrestrict).
  for (std::int64_t i = 0; i < names; ++i) {
    body += 'n';
    body += std::to_string(i);
    body += "=v&";
  }
  return body + "path=x&typ=1";
}

void BM_ReadDistinctNames(benchmark::State& state) {
  korvelServe::http::Request request;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = distinct_names_body(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(korvelServe::read_form_record<korvelServe::AutoLaunchReq>(request));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadDistinctNames)->RangeMultiplier(10)->Range(100, 100000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
