// The bench's report: its figures as one Markdown table, each beside its target, and the
// verdicts: which targets were not met, and whether a copy lost lines.
#pragma once

#include <string>
#include <vector>

#include "measure.h"

namespace bench {

// The memory of an earlier build's programs, measured as the current ones are.
struct Baseline {
  bool given = false;
  Memory startwatch{0, 0};
  Memory serialtap{0, 0};
};

// Everything one run of the bench measured.
struct Figures {
  Machine machine;
  WatcherFigures watcher;
  std::vector<Throughput> copies;
  WaitFigures wait;
  Baseline baseline;
  std::string armSizes;  // the ARM programs' stripped sizes, as strippedSize gives them
};

struct Report {
  std::string text;                 // the heading line, the table and its notes
  std::vector<std::string> missed;  // the targets not met, by their row
  bool linesLost = false;           // a copy lost lines: the bench itself has failed
};

Report report(const Figures& figures);

}  // namespace bench
