// The parameters of a control sequence as the parser collects them.
#pragma once

#include <cstdint>

namespace terminal {

// Each entry is a parameter ("1" of "1;2") or a sub-parameter ("2" of "38:2"); values stop
// growing at kMostValue instead of overflowing, and entries past kMostEntries are dropped.
struct Params {
  static constexpr int kMostEntries = 32;
  static constexpr std::uint32_t kMostValue = 65535;

  std::uint32_t value[kMostEntries];
  bool given[kMostEntries];  // had digits: "" counts as absent (0, or a default of 1)
  bool sub[kMostEntries];    // came after ':'
  int count = 0;
  bool open = false;  // an entry is being typed

  void clear() {
    count = 0;
    open = false;
  }
  void digit(unsigned d) {
    if (!open) start(false);
    if (count > kMostEntries) return;
    std::uint32_t& v = value[count - 1];
    v = v > (kMostValue - d) / 10 ? kMostValue : v * 10 + d;
    given[count - 1] = true;
  }
  void separator(bool colon) {
    if (!open) start(false);  // an empty entry before it
    start(colon);
  }
  /// The entries kept.
  int size() const { return count > kMostEntries ? kMostEntries : count; }
  /// The first parameter (0 when absent).
  std::uint32_t first() const { return count > 0 && given[0] ? value[0] : 0; }

 private:
  void start(bool is_sub) {
    open = true;
    if (count >= kMostEntries) {
      count = kMostEntries + 1;  // past the end: further digits go nowhere
      return;
    }
    value[count] = 0;
    given[count] = false;
    sub[count] = is_sub;
    ++count;
  }
};

}  // namespace terminal
