// The palette and SGR: what "CSI ... m" does to the current style.
#include "terminal/style.hpp"

#include <array>

namespace terminal {
namespace {

// GNOME Terminal's "Tango" palette: readable on a light background, which xterm's pure yellow
// and cyan are not.
constexpr std::array<std::uint32_t, 16> kPalette = {
    0x000000, 0xcc0000, 0x4e9a06, 0xc4a000, 0x3465a4, 0x75507b, 0x06989a, 0xd3d7cf,
    0x555753, 0xef2929, 0x8ae234, 0xfce94f, 0x729fcf, 0xad7fa8, 0x34e2e2, 0xeeeeec,
};

Style with_fg(Style s, long rgb) {
  s &= ~kFgMask;
  return rgb < 0 ? s : s | kFgGiven | static_cast<Style>(rgb);
}

Style with_bg(Style s, long rgb) {
  s &= ~kBgMask;
  return rgb < 0 ? s : s | kBgGiven | (static_cast<Style>(rgb) << kBgShift);
}

Style with_flag(Style s, Style flag, bool on) { return on ? s | flag : s & ~flag; }

/// The colour of "5;n" or "2;r;g;b" (the numbers after 38 or 48), -1 when there is none or it
/// is out of range; `used` says how many of the numbers it took.
long extended_colour(const std::uint32_t* numbers, int count, int& used) {
  if (count >= 2 && numbers[0] == 5) {
    used = 2;
    return numbers[1] < 256 ? static_cast<long>(colour_256(numbers[1])) : -1;
  }
  if (count >= 4 && numbers[0] == 2) {
    used = 4;
    if (numbers[1] > 255 || numbers[2] > 255 || numbers[3] > 255) return -1;
    return static_cast<long>((numbers[1] << 16) | (numbers[2] << 8) | numbers[3]);
  }
  used = count;
  return -1;
}

}  // namespace

std::uint32_t palette(unsigned n) { return kPalette[n & 15]; }

std::uint32_t colour_256(unsigned n) {
  if (n < 16) return kPalette[n];
  if (n < 232) {
    n -= 16;
    auto level = [](unsigned v) { return v == 0 ? 0u : 55 + 40 * v; };
    return (level(n / 36) << 16) | (level(n / 6 % 6) << 8) | level(n % 6);
  }
  const unsigned grey = 8 + 10 * (n - 232);
  return (grey << 16) | (grey << 8) | grey;
}

Style apply_sgr(Style style, const Params& params) {
  const int size = params.size();
  if (size == 0) return kPlain;
  int i = 0;
  while (i < size) {
    // A field: a parameter and the sub-parameters after it.
    const std::uint32_t code = params.given[i] ? params.value[i] : 0;
    int subs = 0;
    while (i + 1 + subs < size && params.sub[i + 1 + subs]) ++subs;
    const int next = i + 1 + subs;
    if (code == 38 || code == 48) {
      long colour = -1;
      if (subs > 0) {  // "38:2::r:g:b", "38:2:r:g:b" or "38:5:n"
        std::uint32_t numbers[5];
        int count = 0;
        for (int k = 0; k < subs && count < 5; ++k) {
          numbers[count++] = params.given[i + 1 + k] ? params.value[i + 1 + k] : 0;
        }
        if (count == 5 && numbers[0] == 2) {  // the colour space id goes
          numbers[1] = numbers[2];
          numbers[2] = numbers[3];
          numbers[3] = numbers[4];
          count = 4;
        }
        int used = 0;
        colour = extended_colour(numbers, subs > 5 ? 0 : count, used);
        i = next;
      } else {  // "38;5;n" or "38;2;r;g;b": the numbers are the next parameters
        std::uint32_t numbers[4];
        int count = 0;
        for (int k = next; k < size && count < 4; ++k) {
          numbers[count++] = params.given[k] ? params.value[k] : 0;
        }
        int used = 0;
        colour = extended_colour(numbers, count, used);
        i = next;
        // Each number taken is a field of its own, with any sub-parameters it has.
        for (int k = 0; k < used && i < size; ++k) {
          ++i;
          while (i < size && params.sub[i]) ++i;
        }
      }
      style = code == 38 ? with_fg(style, colour) : with_bg(style, colour);
      continue;
    }
    if (code == 0) {
      style = kPlain;
    } else if (code == 1) {
      style |= kBold;
    } else if (code == 3) {
      style |= kItalic;
    } else if (code == 4) {
      // "4:0" is underline off, "4:3" curly: on.
      const bool off = subs > 0 && (!params.given[i + 1] || params.value[i + 1] == 0);
      style = with_flag(style, kUnderline, !off);
    } else if (code == 7) {
      style |= kReverse;
    } else if (code == 21) {
      style |= kUnderline;
    } else if (code == 22) {
      style &= ~kBold;
    } else if (code == 23) {
      style &= ~kItalic;
    } else if (code == 24) {
      style &= ~kUnderline;
    } else if (code == 27) {
      style &= ~kReverse;
    } else if (code >= 30 && code <= 37) {
      style = with_fg(style, kPalette[code - 30]);
    } else if (code >= 40 && code <= 47) {
      style = with_bg(style, kPalette[code - 40]);
    } else if (code >= 90 && code <= 97) {
      style = with_fg(style, kPalette[code - 82]);
    } else if (code >= 100 && code <= 107) {
      style = with_bg(style, kPalette[code - 92]);
    } else if (code == 39) {
      style = with_fg(style, -1);
    } else if (code == 49) {
      style = with_bg(style, -1);
    }
    i = next;
  }
  return style;
}

}  // namespace terminal
