// Two threads of this code add to one protobuf message with no lock between
// them: a race of ours, whose top frames are protobuf's inline templates
// (RepeatedField<int>::Add) compiled into this binary. The race check must
// report it; a rule for protobuf's own races must not hide it.
#include <thread>

#include "tally.pb.h"

int main() {
  sanitizer_probe::Tally tally;
  auto add = [&tally] {
    for (int i = 0; i < 1000; ++i) tally.add_counts(i);
  };
  std::thread first(add);
  std::thread second(add);
  first.join();
  second.join();
  return tally.counts_size() > 0 ? 0 : 2;
}
