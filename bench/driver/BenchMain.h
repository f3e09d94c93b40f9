// The driver benchmarks' main: Google Benchmark's, except that a benchmark that stopped with an
// error (a path that refused its format, a device that did not start) fails the program, so a
// figure of a case that measured nothing cannot pass for one.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace benchmain {

// The reporter the command line asks for, noting every run that ended in an error.
class ErrorNotingReporter : public benchmark::BenchmarkReporter {
 public:
  ErrorNotingReporter() : display_(benchmark::CreateDefaultDisplayReporter()) {}
  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed_ = failed_ || run.error_occurred;
    display_->ReportRuns(runs);
  }
  void Finalize() override { display_->Finalize(); }
  bool Failed() const { return failed_; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> display_;
  bool failed_ = false;
};

inline int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNotingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.Failed() ? 1 : 0;
}

}  // namespace benchmain

#define KORVEL_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return benchmain::Main(argc, argv); }
