// Display columns of code points: 0 for combining marks and other zero-width characters, 2
// for East Asian wide and fullwidth ones, else 1.
//
// The values come from the interpreter's own Unicode database, looked up (with the
// interpreter lock) for each code point the first time a text holds it, before that text is
// parsed without the lock. Entries are atomic: one thread may add some while another reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace terminal {

class Widths {
 public:
  static constexpr std::uint8_t kUnknown = 0xff;

  Widths() = default;
  Widths(const Widths&) = delete;
  Widths& operator=(const Widths&) = delete;
  ~Widths() {
    for (auto& page : pages_) delete[] page.load(std::memory_order_relaxed);
  }

  /// The columns of `c`, which must have been set (ASCII always is).
  int of(char32_t c) const {
    if (c < 0x80) return 1;
    const std::atomic<std::uint8_t>* page = pages_[c >> 8].load(std::memory_order_acquire);
    if (page == nullptr) return 1;
    const std::uint8_t w = page[c & 0xff].load(std::memory_order_relaxed);
    return w == kUnknown ? 1 : w;
  }

  bool known(char32_t c) const {
    if (c < 0x80) return true;
    const std::atomic<std::uint8_t>* page = pages_[c >> 8].load(std::memory_order_acquire);
    return page != nullptr && page[c & 0xff].load(std::memory_order_relaxed) != kUnknown;
  }

  /// With the interpreter lock held (only one thread sets at a time).
  void set(char32_t c, int width) {
    std::atomic<std::uint8_t>* page = pages_[c >> 8].load(std::memory_order_relaxed);
    if (page == nullptr) {
      page = new std::atomic<std::uint8_t>[256];
      for (int i = 0; i < 256; ++i) page[i].store(kUnknown, std::memory_order_relaxed);
      pages_[c >> 8].store(page, std::memory_order_release);
    }
    page[c & 0xff].store(static_cast<std::uint8_t>(width), std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::atomic<std::uint8_t>*>, 0x1100> pages_{};
};

}  // namespace terminal
