// The support layer's watcher on a board (support.h): it needs the board's GPIO lines, so it
// comes with the full board only.
#include "support.h"

namespace simboard {

bool waitAsleep(SimBoard& board, int line, int reads, Millis deadline) {
  return board.waitUntil([&] { return board.reads(line) >= reads && board.asleepInPoll(line); }, deadline);
}

StartedWatcher startWatcher(SimBoard& board, std::vector<std::string> argv, int line, const RunOptions& options) {
  Program program = board.run(std::move(argv), options);
  const bool asleep = waitAsleep(board, line, 1);
  return {std::move(program), asleep};
}

}  // namespace simboard
