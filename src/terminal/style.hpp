// How a run of text looks, packed into one integer, and the SGR sequence that changes it.
#pragma once

#include <cstdint>

#include "terminal/params.hpp"

namespace terminal {

// Bits 0-23 the foreground as 0xRRGGBB, bit 24 set when there is one (else the widget's own);
// bits 25-48 and 49 the same for the background; then bold, italic, underline, reverse.
// 0 is the plain style. Equal looks are equal integers, so styles share their Tk tags.
using Style = std::uint64_t;

inline constexpr Style kPlain = 0;
inline constexpr Style kFgGiven = Style{1} << 24;
inline constexpr int kBgShift = 25;
inline constexpr Style kBgGiven = Style{1} << 49;
inline constexpr Style kBold = Style{1} << 50;
inline constexpr Style kItalic = Style{1} << 51;
inline constexpr Style kUnderline = Style{1} << 52;
inline constexpr Style kReverse = Style{1} << 53;
inline constexpr Style kFgMask = (Style{1} << 25) - 1;
inline constexpr Style kBgMask = kFgMask << kBgShift;

/// -1 for the widget's own colour, else 0xRRGGBB.
inline long foreground(Style s) { return (s & kFgGiven) ? static_cast<long>(s & 0xFFFFFF) : -1; }
inline long background(Style s) {
  return (s & kBgGiven) ? static_cast<long>((s >> kBgShift) & 0xFFFFFF) : -1;
}

/// Only the background of `s`: what erased cells get, as a terminal fills them.
inline Style background_only(Style s) { return s & kBgMask; }

/// The colour of index `n` (0-255) of the 256-colour palette, as 0xRRGGBB.
std::uint32_t colour_256(unsigned n);

/// One of the 16 colours of the palette.
std::uint32_t palette(unsigned n);

/// The style after "CSI params m" when it was `style` before.
Style apply_sgr(Style style, const Params& params);

}  // namespace terminal
