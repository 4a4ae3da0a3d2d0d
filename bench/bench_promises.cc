// Creating a promise, chaining ten then blocks onto it and resolving it,
// against the same ten steps as plain std::function calls, in the same run.
//
// A fair setup: a promise never runs a callback inline, so each then costs a
// hop onto its queue, and the chain's end is observed once more. Comparing
// that with ten inline calls would mostly measure the queue. So the baseline
// does the same work with the same hops: ten std::function steps built first
// (as the chain is), then run one after another, each submitted to the same
// serial queue as the promise chain's blocks, and a final hop that signals the
// waiting thread. The ratio is then the promise's own cost on top of the
// dispatching it cannot avoid (its allocations, locks, type erasure and
// dispatch-group bookkeeping). Both chains use the queue variant
// (onQueueThen / observeOnQueue) on one serial queue, and the main thread
// waits for each chain before starting the next, so no two chains overlap.
// The bare inline call chain is printed too, as the floor.
//
// The sides take turns at going first, round by round, and the ratio is the
// median of the rounds' ratios. The warm-up rounds check that every chain
// delivered its start plus ten.
//
// Prints `ratio promise_chain = X` (promise over hopping std::function chain,
// time per chain), then the raw figures.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "support/promises/RPMPromise.h"
#include "support/Median.h"

namespace tessera {
namespace {

constexpr int kSteps = 10;
constexpr int kChainsPerRound = 5000;
constexpr int kRounds = 7;

using Clock = std::chrono::steady_clock;
using QueuePtr = std::shared_ptr<dispatch::Queue>;

using bench::median;

// Nanoseconds per chain of one round of the promise chain.
double promiseRound(const QueuePtr& queue, dispatch::Semaphore& done, uint64_t& sink) {
  const auto start = Clock::now();
  for (int chain = 0; chain < kChainsPerRound; ++chain) {
    auto first = RPMPromise<int>::pendingPromise();
    auto last = first;
    for (int step = 0; step < kSteps; ++step) last = last->onQueueThen(queue, [](int value) { return value + 1; });
    last->observeOnQueue(
        queue,
        [&](int value) {
          sink += value;
          done.signal();
        },
        nullptr);
    first->fulfill(chain);
    done.wait();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kChainsPerRound;
}

// The same steps as std::function calls, each run in its own block on the
// queue, then a final block that signals.
struct HopChain {
  std::vector<std::function<int(int)>> steps;
  QueuePtr queue;
  dispatch::Semaphore* done;
  uint64_t* sink;

  void run(size_t index, int value) {
    if (index == steps.size()) {
      queue->async([this, value] {
        *sink += value;
        done->signal();
      });
      return;
    }
    queue->async([this, index, value] { run(index + 1, steps[index](value)); });
  }
};

double hopRound(const QueuePtr& queue, dispatch::Semaphore& done, uint64_t& sink) {
  const auto start = Clock::now();
  for (int chain = 0; chain < kChainsPerRound; ++chain) {
    HopChain hops{{}, queue, &done, &sink};
    hops.steps.reserve(kSteps);
    for (int step = 0; step < kSteps; ++step) hops.steps.emplace_back([](int value) { return value + 1; });
    hops.run(0, chain);
    done.wait();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kChainsPerRound;
}

// The same steps called inline, one after another.
constexpr int kBareChains = kChainsPerRound * 50;

// What a round of `chains` chains adds to the sink: each its start plus ten.
uint64_t expectedSum(uint64_t chains) { return chains * (chains - 1) / 2 + chains * kSteps; }

double bareRound(uint64_t& sink) {
  const auto start = Clock::now();
  for (int chain = 0; chain < kBareChains; ++chain) {
    std::vector<std::function<int(int)>> steps;
    steps.reserve(kSteps);
    for (int step = 0; step < kSteps; ++step) steps.emplace_back([](int value) { return value + 1; });
    int value = chain;
    for (const auto& step : steps) value = step(value);
    sink += value;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBareChains;
}

}  // namespace
}  // namespace tessera

int main() {
  using namespace tessera;
  auto queue = dispatch::Queue::createSerial("bench.promises");
  dispatch::Semaphore done(0);
  uint64_t sink = 0;
  // Warm-up (worker threads, allocator), checking that the work happens.
  const struct {
    const char* name;
    std::function<void()> round;
    uint64_t expected;
  } warmUps[] = {
      {"promise", [&] { promiseRound(queue, done, sink); }, expectedSum(kChainsPerRound)},
      {"hop", [&] { hopRound(queue, done, sink); }, expectedSum(kChainsPerRound)},
      {"inline", [&] { bareRound(sink); }, expectedSum(kBareChains)},
  };
  for (const auto& warmUp : warmUps) {
    const uint64_t before = sink;
    warmUp.round();
    if (sink - before != warmUp.expected) {
      std::fprintf(stderr, "bench_promises: the %s chains delivered %llu, not %llu\n", warmUp.name,
                   static_cast<unsigned long long>(sink - before), static_cast<unsigned long long>(warmUp.expected));
      return 1;
    }
  }
  std::vector<double> promise, hops, bare, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double p = 0, h = 0;
    if (round % 2 == 0) {
      p = promiseRound(queue, done, sink);
      h = hopRound(queue, done, sink);
    } else {
      h = hopRound(queue, done, sink);
      p = promiseRound(queue, done, sink);
    }
    promise.push_back(p);
    hops.push_back(h);
    ratios.push_back(p / h);
    bare.push_back(bareRound(sink));
  }
  const double ours = median(promise), floor = median(hops), inlineFloor = median(bare);
  std::printf("ratio promise_chain = %.3f\n", median(ratios));
  std::printf("promise: create, then x%d, resolve, observe (queue hops): %.0f ns/chain\n", kSteps, ours);
  std::printf("std::function chain, same hops on the same queue:        %.0f ns/chain\n", floor);
  std::printf("std::function chain, called inline:                      %.0f ns/chain\n", inlineFloor);
  std::printf("rounds: %d x %d chains each, the first side alternated; medians shown (checksum %llu)\n", kRounds,
              kChainsPerRound, static_cast<unsigned long long>(sink & 0xff));
  return 0;
}
