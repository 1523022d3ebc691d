// Prints Google Benchmark's usual table, then the ratios of measured paths
// to their floors, from the medians when the run has repetitions.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace halvex_bench {

struct Comparison {
  std::string label;  // row title
  std::string floor;  // benchmark names as registered
  std::string path;
};

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter();

  void ReportRuns(const std::vector<Run>& runs) override;

  // Whether any benchmark stopped with an error (its figures are missing).
  bool sawErrors() const { return errors; }

  // One table: label, floor ns, path ns, ratio, then the path's value of
  // each counter named in `counters`.
  void printComparisons(std::ostream& out, const std::string& title,
                        const std::vector<Comparison>& rows,
                        const std::vector<std::string>& counters) const;

  enum class Unit { kMicroseconds, kMilliseconds };
  // One table of benchmark times, with the named counters.
  void printTimes(std::ostream& out, const std::string& title,
                  const std::vector<std::string>& names,
                  const std::vector<std::string>& counters,
                  Unit unit = Unit::kMicroseconds) const;

  struct Row {
    std::string label;
    std::string name;  // as registered
    std::string prefix = "";  // of its counters, when one benchmark measures several rows
  };
  struct Column {
    std::string header;
    std::string counter;
    double scale;  // the printed value is the counter's times this
  };
  // One table of counters, one row per benchmark, "%.2f" each ("-" when the
  // benchmark has no such counter, no row when it has no result).
  void printCounters(std::ostream& out, const std::string& title, const std::vector<Row>& rows,
                     const std::vector<Column>& columns) const;

  // A benchmark's time per iteration in ns (its median over repetitions).
  std::optional<double> timeNs(const std::string& name) const;
  // A counter of a benchmark's result (its median over repetitions).
  std::optional<double> counter(const std::string& name, const std::string& counterName) const;

 private:
  struct Result {
    double realNs = 0;
    std::map<std::string, double> counters;
  };
  // By the name as registered; the library appends what the benchmark
  // fixed (".../iterations:N/manual_time"), which may also be left off.
  std::optional<Result> find(const std::string& name) const;

  std::map<std::string, std::vector<Result>> iterations;
  std::map<std::string, Result> medians;
  bool errors = false;
};

// The machine line for the README: CPU model and core count.
std::string machineDescription();

}  // namespace halvex_bench
