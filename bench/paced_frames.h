// Frames on an audio clock: one 16 kHz mono frame (320 bytes) every
// millisecond, and every 10 ms as a host sends them, each call timed, into the no-op helper (through the plug-in
// and directly) and into the shipped Java layer (directly) while its session
// streams to a local service; the same calls in bursts back to back, where
// the caches stay hot; and the first frames of new sessions.
#pragma once

#include <ostream>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/summary.h"

namespace halvex_bench {

struct PacedBenchmarks {
  std::vector<SummaryReporter::Row> frames;  // no-op through the plug-in, no-op, shipped
  // The same three every 10 ms, and the shipped layer through the plug-in.
  std::vector<SummaryReporter::Row> hostPace;
  int hostPaceCalls = 0;
  // clock reads only, no-op through the plug-in, no-op, shipped
  std::vector<SummaryReporter::Row> bursts;
  std::vector<SummaryReporter::Row> firstFrames;
  std::vector<SummaryReporter::Row> wakeUps;  // no audio, streaming
  int sessions = 0;
  int burstFrames = 0;
};

// [VM thread] Registers them, after the other JVM benchmarks. With
// HALVEX_BENCH_BRIEF=1 (the smoke run) each makes a few hundred calls.
PacedBenchmarks registerPacedBenchmarks();

// Their tables, and the shipped layer's p50 against the no-op helper's.
void printPacedBenchmarks(std::ostream& out, const SummaryReporter& reporter,
                          const PacedBenchmarks& paced);

class ShippedLayer;
// [VM thread] The shipped layer and the silent local service the paced
// benchmarks use, set up on first use; null, with the benchmark skipped,
// when they cannot be. The service's port.
ShippedLayer* sharedShippedLayer(benchmark::State& state);
int sharedServicePort();

// [VM thread] Ends the shipped layer's sessions and stops the local service.
void endPacedBenchmarks();

}  // namespace halvex_bench
