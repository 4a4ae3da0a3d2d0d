/*
 * Puts each filter between a shared source and a fresh probe, times it against its floors, and
 * checks afterwards that every side drew something. Ratios are printed as each family finishes,
 * while the raw figures are kept in rows and printed at the end. A failed check does not stop the
 * run; it only turns the exit status to 1.
 */
#include "bench/support/FamilyBench.h"

#include <cstdint>
#include <cstdio>

namespace tessera::bench {

int runFamilies(const std::vector<Family>& families, int width, int height, int framesPerRound, int rounds,
                int nameWidth) {
  auto source = FrameSource::create(width, height, noiseRGBA(width, height));
  struct Row {
    // Points into `families`, which outlives the rows.
    const Family* family;
    Comparisons result;
    bool sameReads;
    std::string failure;
  };
  std::vector<Row> rows;
  int64_t frame = 0;
  for (const Family& family : families) {
    std::shared_ptr<PXImageInput> filter = family.make();
    auto probe = std::make_shared<FrameProbe>();
    // A filter that is not also an output gets no probe, so it ends up reported as having handed
    // on no frame.
    auto output = std::dynamic_pointer_cast<PXImageOutput>(filter);
    if (output) output->addTarget(probe);
    source->addTarget(filter);
    const BareDraw copies(copiesOf(family.passes));
    std::unique_ptr<BareDraw> sameReads;
    // The copy floor is always index 0 and the same-reads floor, if there is one, index 1; the
    // results below are read by those positions.
    std::vector<std::function<double()>> floors = {[&] { return copies.round(source->texture(), framesPerRound); }};
    if (readsSeveralTaps(family.passes)) {
      sameReads = std::make_unique<BareDraw>(family.passes);
      floors.push_back([&] { return sameReads->round(source->texture(), framesPerRound); });
    }
    const Comparisons result =
        compareRotating([&] { return source->round(framesPerRound, frame); }, floors, rounds);
    // Detached before the next family, so the source drives one filter at a time.
    source->removeTarget(filter);

    // Outside the timing: each side drew something.
    std::string failure;
    if (probe->frames() == 0) {
      failure = "the filter handed on no frame";
    } else if (family.check) {
      failure = family.check(*probe);
    } else if (!rowHasColour(probe->readMiddleRow())) {
      failure = "the filter's output is black";
    }
    // A floor's failure replaces one found in the filter, since only one message is kept per
    // family.
    if (!rowHasColour(copies.readLastRow())) failure = "the copy floor drew nothing";
    if (sameReads && !rowHasColour(sameReads->readLastRow())) failure = "the same-reads floor drew nothing";
    probe->release();
    if (output) output->removeTarget(probe);

    std::printf("ratio filter_%s = %.3f\n", family.name.c_str(), result.ratios[0]);
    if (sameReads) std::printf("ratio filter_%s_same_reads = %.3f\n", family.name.c_str(), result.ratios[1]);
    std::fflush(stdout);
    rows.push_back(Row{&family, result, sameReads != nullptr, failure});
  }
  int status = 0;
  for (const Row& row : rows) {
    const Family& family = *row.family;
    std::printf("%-*s %dx%d: %7.3f ms/frame; %zu copy draw(s): %7.3f ms/frame", nameWidth, family.name.c_str(), width,
                height, row.result.seconds * 1e3, family.passes.size(), row.result.floorSeconds[0] * 1e3);
    if (row.sameReads) {
      std::printf("; same reads (%s): %7.3f ms/frame", describeReads(family.passes).c_str(),
                  row.result.floorSeconds[1] * 1e3);
    }
    std::printf("\n");
    if (!row.failure.empty()) {
      std::fprintf(stderr, "%s: %s\n", family.name.c_str(), row.failure.c_str());
      status = 1;
    }
  }
  std::printf("rounds: %d x %d frames each side, the first side rotated; medians shown\n", rounds, framesPerRound);
  return status;
}

}  // namespace tessera::bench
