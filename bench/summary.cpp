#include "bench/summary.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

namespace halvex_bench {
namespace {

double toNs(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return value;
    case benchmark::kMicrosecond: return value * 1e3;
    case benchmark::kMillisecond: return value * 1e6;
    case benchmark::kSecond: return value * 1e9;
  }
  return value;
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

SummaryReporter::SummaryReporter() : ConsoleReporter(OO_None) {}

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) {
      errors = true;
      continue;
    }
    Result r;
    r.realNs = toNs(run.GetAdjustedRealTime(), run.time_unit);
    for (const auto& c : run.counters) r.counters[c.first] = c.second.value;
    const std::string name = run.run_name.str();
    if (run.run_type == Run::RT_Aggregate) {
      if (run.aggregate_name == "median") medians[name] = r;
    } else {
      iterations[name].push_back(r);
    }
  }
}

std::optional<SummaryReporter::Result> SummaryReporter::find(const std::string& name) const {
  // The exact name, else the one name that extends it.
  auto named = [&name](const auto& results) {
    auto it = results.find(name);
    if (it != results.end()) return it;
    auto next = results.lower_bound(name + "/");
    if (next != results.end() && next->first.rfind(name + "/", 0) == 0) return next;
    return results.end();
  };
  auto m = named(medians);
  if (m != medians.end()) return m->second;
  auto it = named(iterations);
  if (it == iterations.end() || it->second.empty()) return std::nullopt;
  // Without an aggregate from the library, the middle repetition by time.
  std::vector<Result> sorted = it->second;
  std::sort(sorted.begin(), sorted.end(),
            [](const Result& a, const Result& b) { return a.realNs < b.realNs; });
  return sorted[sorted.size() / 2];
}

std::optional<double> SummaryReporter::timeNs(const std::string& name) const {
  const std::optional<Result> r = find(name);
  if (!r) return std::nullopt;
  return r->realNs;
}

std::optional<double> SummaryReporter::counter(const std::string& name,
                                               const std::string& counterName) const {
  const std::optional<Result> r = find(name);
  if (!r) return std::nullopt;
  auto it = r->counters.find(counterName);
  if (it == r->counters.end()) return std::nullopt;
  return it->second;
}

void SummaryReporter::printComparisons(std::ostream& out, const std::string& title,
                                       const std::vector<Comparison>& rows,
                                       const std::vector<std::string>& counters) const {
  out << "\n" << title << "\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-18s %12s %12s %8s", "", "floor ns", "path ns", "ratio");
  out << line;
  for (const std::string& c : counters) out << "  " << c;
  out << "\n";
  for (const Comparison& row : rows) {
    const std::optional<Result> floor = find(row.floor);
    const std::optional<Result> path = find(row.path);
    if (!floor || !path) continue;
    const double floorNs = floor->realNs;
    std::snprintf(line, sizeof line, "%-18s %12.1f %12.1f %8.2f", row.label.c_str(),
                  floorNs, path->realNs, floorNs > 0 ? path->realNs / floorNs : 0.0);
    out << line;
    for (const std::string& c : counters) {
      auto it = path->counters.find(c);
      out << "  " << (it != path->counters.end() ? format("%g", it->second) : "-");
    }
    out << "\n";
  }
}

void SummaryReporter::printTimes(std::ostream& out, const std::string& title,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::string>& counters,
                                 Unit unit) const {
  const bool ms = unit == Unit::kMilliseconds;
  out << "\n" << title << "\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-40s %12s", "", ms ? "ms per call" : "us per call");
  out << line;
  for (const std::string& c : counters) out << "  " << c;
  out << "\n";
  for (const std::string& name : names) {
    const std::optional<Result> r = find(name);
    if (!r) continue;
    std::snprintf(line, sizeof line, "%-40s %12.2f", name.c_str(), r->realNs / (ms ? 1e6 : 1e3));
    out << line;
    for (const std::string& c : counters) {
      auto it = r->counters.find(c);
      out << "  " << (it != r->counters.end() ? format("%g", it->second) : "-");
    }
    out << "\n";
  }
}

void SummaryReporter::printCounters(std::ostream& out, const std::string& title,
                                    const std::vector<Row>& rows,
                                    const std::vector<Column>& columns) const {
  out << "\n" << title << "\n";
  char cell[64];
  std::snprintf(cell, sizeof cell, "%-40s", "");
  out << cell;
  for (const Column& c : columns) {
    std::snprintf(cell, sizeof cell, " %12s", c.header.c_str());
    out << cell;
  }
  out << "\n";
  for (const Row& row : rows) {
    const std::optional<Result> r = find(row.name);
    if (!r) continue;
    std::snprintf(cell, sizeof cell, "%-40s", row.label.c_str());
    out << cell;
    for (const Column& c : columns) {
      auto it = r->counters.find(row.prefix + c.counter);
      if (it == r->counters.end()) {
        std::snprintf(cell, sizeof cell, " %12s", "-");
      } else {
        std::snprintf(cell, sizeof cell, " %12.2f", it->second * c.scale);
      }
      out << cell;
    }
    out << "\n";
  }
}

std::string machineDescription() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) model = line.substr(colon + 2);
      break;
    }
  }
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

}  // namespace halvex_bench
