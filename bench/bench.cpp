// bench: the real programs on the simulated board, measured against the floor the watcher must
// wait by design and against the tool a user would otherwise reach for, all in one run.
// Prints one Markdown table, headed by the machine it ran on; measure.cpp measures, report.cpp
// judges and renders.
//
//   bench [--programs DIR] [--arm-dir DIR] [--baseline DIR] [--out FILE]
//
// --programs: where startwatch and serialtap are (default: the build tree);
// --arm-dir: a cross build whose programs are measured stripped ("not built" when absent);
// --baseline: an earlier build whose programs' memory the current ones are held against;
// --out: also write the table to FILE.
// Exit status 1 when a copy lost lines or a measurement could not be made; targets not met
// are named on standard error.
#include <cstdio>
#include <fstream>
#include <string>

#include "measure.h"
#include "report.h"
#include "simboard.h"

int main(int argc, char** argv) {
  std::string programDir = PROGRAM_DIR;
  std::string armDir = "build/arm";
  std::string outPath;
  std::string baselineDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--programs") {
      programDir = argv[i + 1];
    } else if (option == "--arm-dir") {
      armDir = argv[i + 1];
    } else if (option == "--out") {
      outPath = argv[i + 1];
    } else if (option == "--baseline") {
      baselineDir = argv[i + 1];
    } else {
      bench::fail("unknown option " + option +
                  " (usage: bench [--programs DIR] [--arm-dir DIR] [--baseline DIR] [--out FILE])");
    }
  }
  if (argc % 2 == 0) bench::fail("an option without its value");

  bench::Figures figures;
  figures.machine = bench::describeMachine();
  const std::string why = simboard::enterPrivateNamespace();
  if (!why.empty()) bench::fail("cannot enter a private mount namespace: " + why);
  const std::string startwatch = simboard::programPath("startwatch", programDir);
  const std::string serialtap = simboard::programPath("serialtap", programDir);

  std::fprintf(stderr, "bench: startwatch, %d edges and %llds idle\n", bench::kEdges,
               static_cast<long long>(bench::kIdleWatch.count()));
  figures.watcher = bench::measureWatcher(startwatch);
  for (const bench::CopyCase& copy : bench::kCopyCases) {
    std::fprintf(stderr, "bench: serialtap and cat, %zu-byte lines\n", copy.lineLength);
    figures.copies.push_back(bench::measureThroughput(serialtap, copy));
  }
  std::fprintf(stderr, "bench: serialtap waiting for its port\n");
  figures.wait = bench::measureWait(serialtap);
  if (!baselineDir.empty()) {
    std::fprintf(stderr, "bench: the earlier build's memory\n");
    figures.baseline.given = true;
    figures.baseline.startwatch = bench::measureWatcher(simboard::programPath("startwatch", baselineDir), false).memory;
    figures.baseline.serialtap =
        bench::measureCopyMemory(simboard::programPath("serialtap", baselineDir), bench::kCopyCases[0].lineLength);
  }
  figures.armSizes = bench::strippedSize(armDir + "/startwatch") + ", " + bench::strippedSize(armDir + "/serialtap");

  const bench::Report report = bench::report(figures);
  std::fputs(report.text.c_str(), stdout);
  if (!outPath.empty()) {
    std::ofstream out(outPath, std::ios::binary);
    out << report.text;
    if (!out) bench::fail("cannot write " + outPath);
  }
  for (const std::string& missed : report.missed) std::fprintf(stderr, "bench: target not met: %s\n", missed.c_str());
  if (report.linesLost) {
    std::fprintf(stderr, "bench: lines were lost\n");
    return 1;
  }
  return 0;
}
