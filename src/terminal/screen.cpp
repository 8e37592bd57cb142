// The lines, the cursor and the pen; the bounds; the batches, the clear and the tags.
#include "terminal/screen.hpp"

#include <algorithm>
#include <unordered_set>

namespace terminal {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

namespace {

constexpr std::uint64_t kTabWidth = 8;

Cell blank(Style style) { return Cell{U' ', 0, style}; }

void clear_mark(Line& line, std::uint64_t column) {
  Cell& cell = line.cells[column];
  if (cell.mark == 0) return;
  auto found = line.marks.find(column);
  if (found != line.marks.end()) {
    line.mark_chars -= found->second.size();
    line.marks.erase(found);
  }
  cell.mark = 0;
}

/// A wide character or a tab that `column` cuts through becomes blanks, as a terminal blanks a
/// wide character one half of which is written over.
void unsplit(Line& line, std::uint64_t column) {
  auto& cells = line.cells;
  if (column >= cells.size() || cells[column].ch != kFill) return;
  std::uint64_t owner = column;
  while (owner > 0 && cells[owner].ch == kFill) --owner;
  std::uint64_t end = column;
  while (end < cells.size() && cells[end].ch == kFill) ++end;
  for (std::uint64_t k = owner; k < end; ++k) {
    clear_mark(line, k);
    cells[k].ch = U' ';
  }
}

/// Blank cells up to `column` (within the cut).
void pad_to(Line& line, std::uint64_t column, std::uint64_t cut) {
  const std::uint64_t end = std::min(column, cut);
  while (line.cells.size() < end) line.cells.push_back(blank(kPlain));
  line.length = std::max<std::uint64_t>(line.length, line.cells.size());
}

/// Writes one character of `width` 1 or 2 at `column`.
void write_cell(Line& line, std::uint64_t column, char32_t c, int width, Style style,
                std::uint64_t cut) {
  const std::uint64_t end = column + static_cast<std::uint64_t>(width);
  if (column < cut) {
    pad_to(line, column, cut);
    unsplit(line, column);
    unsplit(line, end);
    auto& cells = line.cells;
    const Cell cell{c, 0, style};
    if (column < cells.size()) {
      clear_mark(line, column);
      cells[column] = cell;
    } else {
      cells.push_back(cell);
    }
    if (width == 2 && column + 1 < cut) {
      const Cell fill{kFill, 0, style};
      if (column + 1 < cells.size()) {
        clear_mark(line, column + 1);
        cells[column + 1] = fill;
      } else {
        cells.push_back(fill);
      }
    }
  }
  line.length = std::max(line.length, end);
  line.written = std::max(line.written, std::min(end, cut));
}

/// A combining mark at `column` joins the character before it; at the line's start it stands
/// alone, as a terminal draws it. Returns the columns it took.
int write_mark(Line& line, std::uint64_t column, char32_t c, Style style, std::uint64_t cut) {
  if (column == 0) {
    write_cell(line, 0, c, 1, style, cut);
    return 1;
  }
  if (column > cut || line.cells.size() + line.mark_chars >= cut) {
    ++line.hidden_marks;  // the cut counts characters, not only columns
    return 0;
  }
  pad_to(line, column, cut);
  std::uint64_t k = std::min<std::uint64_t>(column, line.cells.size()) - 1;
  while (k > 0 && line.cells[k].ch == kFill) --k;
  line.cells[k].mark = 1;
  line.marks[k].push_back(c);
  ++line.mark_chars;
  return 0;
}

/// Code points and Tk index characters of `c`.
std::uint32_t tk_units(char32_t c, bool wide_twice) { return wide_twice && c > 0xffff ? 2 : 1; }

std::u32string decode_utf8(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = s[i];
    int more = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
    c &= more == 0 ? 0x7f : more == 1 ? 0x1f : more == 2 ? 0x0f : 0x07;
    ++i;
    for (; more > 0 && i < text.size(); --more, ++i) c = (c << 6) | (s[i] & 0x3f);
    out.push_back(c);
  }
  return out;
}

/// f(code point, style) for each character of `text` whose styled runs are `runs`.
template <class F>
void each_of_text(const std::string& text, const std::vector<Run>& runs, F&& f) {
  std::size_t run = 0;
  std::uint32_t cp = 0;
  for (char32_t c : decode_utf8(text)) {
    while (run < runs.size() && runs[run].cp_start + runs[run].cp_length <= cp) ++run;
    f(c, run < runs.size() && runs[run].cp_start <= cp ? runs[run].style : kPlain);
    ++cp;
  }
}

/// Walks the shown characters of `line`: f(code point, style) for each.
template <class F>
void each_char(const Line& line, F&& f) {
  if (line.compact) {
    each_of_text(line.text, line.runs, f);
    return;
  }
  const auto& cells = line.cells;
  for (std::uint64_t k = 0; k < cells.size(); ++k) {
    const Cell& cell = cells[k];
    if (cell.ch == kFill) continue;
    f(cell.ch, cell.style);
    if (cell.mark != 0) {
      auto found = line.marks.find(k);
      if (found != line.marks.end()) {
        for (char32_t m : found->second) f(m, cell.style);
      }
    }
  }
}

/// Adds a character of `style` to the styled runs being built.
void extend_runs(std::vector<Run>& runs, Style style, std::uint32_t cp, std::uint32_t tk,
                 std::uint32_t tk_width) {
  if (style == kPlain) return;
  if (!runs.empty()) {
    Run& last = runs.back();
    if (last.style == style && last.cp_start + last.cp_length == cp) {
      ++last.cp_length;
      last.tk_length += tk_width;
      return;
    }
  }
  runs.push_back(Run{cp, 1, tk, tk_width, style});
}

std::uint64_t reaching(const std::vector<std::uint64_t>& lengths, std::int64_t over) {
  if (over <= 0) return 0;
  std::uint64_t count = 0;
  for (std::uint64_t length : lengths) {
    ++count;
    over -= static_cast<std::int64_t>(length + 1);
    if (over <= 0) break;
  }
  return count;
}

}  // namespace

Screen::Screen(std::uint64_t max_lines, std::uint64_t cut, std::uint64_t max_chars,
               std::uint64_t screen_lines, const Widths& widths, bool tk_wide_twice)
    : max_lines_(max_lines),
      cut_(cut),
      max_chars_(max_chars),
      screen_lines_(std::max<std::uint64_t>(screen_lines, 1)),
      widths_(widths),
      tk_wide_twice_(tk_wide_twice) {
  recent_.emplace_back();
}

// Text in.

template <class C>
void Screen::print(const C* text, std::size_t n) {
  Line& current = line(row_);
  touch(row_);
  std::size_t i = 0;
  if (col_ == kNone && current.compact) {
    // Characters of one column at the end of a compact line: most of what programs print.
    while (i < n) {
      std::size_t ascii = i;
      while (ascii < n && text[ascii] < 0x80) ++ascii;
      std::size_t end = ascii;
      if (end == i) {
        const auto c = static_cast<char32_t>(text[i]);
        if (c > 0xffff || (c >= 0xd800 && c <= 0xdfff) || widths_.of(c) != 1) break;
        end = i + 1;
      }
      const std::uint64_t room = cut_ > current.text_chars ? cut_ - current.text_chars : 0;
      const std::size_t taken = std::min<std::uint64_t>(room, end - i);
      if (taken > 0) {
        if (end == ascii) {
          const std::size_t at = current.text.size();
          current.text.resize(at + taken);
          for (std::size_t k = 0; k < taken; ++k) current.text[at + k] = static_cast<char>(text[i + k]);
        } else {
          append_utf8(current.text, static_cast<char32_t>(text[i]));
        }
        if (pen_ != kPlain) {
          const auto at = static_cast<std::uint32_t>(current.text_chars);
          const auto count = static_cast<std::uint32_t>(taken);
          if (!current.runs.empty() && current.runs.back().style == pen_ &&
              current.runs.back().cp_start + current.runs.back().cp_length == at) {
            current.runs.back().cp_length += count;
            current.runs.back().tk_length += count;
          } else {
            current.runs.push_back(Run{at, count, at, count, pen_});
          }
        }
        current.text_chars += taken;
      }
      current.length += end - i;
      i = end;
    }
    current.written = std::max(current.written, current.text_chars);
    if (i == n) return;
    expand(current);
  } else if (col_ == kNone && current.cells.size() == current.length) {
    // Appending ASCII at the end of an edited line.
    std::size_t ascii = 0;
    while (ascii < n && text[ascii] < 0x80) ++ascii;
    if (ascii > 0) {
      auto& cells = current.cells;
      const std::uint64_t room = cut_ > cells.size() ? cut_ - cells.size() : 0;
      const std::size_t shown = std::min<std::uint64_t>(room, ascii);
      cells.reserve(cells.size() + shown);
      for (std::size_t k = 0; k < shown; ++k) {
        cells.push_back(Cell{static_cast<char32_t>(text[k]), 0, pen_});
      }
      current.length += ascii;
      current.written = std::max<std::uint64_t>(current.written, cells.size());
      i = ascii;
      if (i == n) return;
    }
  }
  for (; i < n; ++i) {
    auto c = static_cast<char32_t>(text[i]);
    if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;  // Tcl cannot hold a lone surrogate
    put(c, widths_.of(c));
  }
}

template void Screen::print(const std::uint8_t*, std::size_t);
template void Screen::print(const std::uint16_t*, std::size_t);
template void Screen::print(const std::uint32_t*, std::size_t);
template void Screen::print(const char32_t*, std::size_t);

void Screen::put(char32_t c, int width) {
  Line& current = line(row_);
  expand(current);
  const std::uint64_t at = column();
  std::uint64_t end = at;
  if (width == 0) {
    end += static_cast<std::uint64_t>(write_mark(current, at, c, pen_, cut_));
  } else {
    write_cell(current, at, c, width, pen_, cut_);
    end += static_cast<std::uint64_t>(width);
  }
  set_column(end);
}

void Screen::execute(char32_t c) {
  switch (c) {
    case '\n':
      line_feed(true);
      break;
    case '\r':
      col_ = 0;
      break;
    case '\b': {
      const std::uint64_t at = column();
      col_ = at > 0 ? at - 1 : 0;
      break;
    }
    case '\t':
      tab();
      break;
    case 0x0b:
    case 0x0c:
      line_feed(false);
      break;
    default:
      break;  // BEL, NUL and the rest are consumed
  }
}

void Screen::tab() {
  const std::uint64_t at = column();
  const std::uint64_t stop = at / kTabWidth * kTabWidth + kTabWidth;
  Line& current = line(row_);
  if (at >= current.length && at >= current.written) {
    // At the end of the line the tab stays a tab, as the program wrote it; over what was
    // written and erased since, it only moves, as elsewhere.
    touch(row_);
    expand(current);
    if (at < cut_) {
      write_cell(current, at, U'\t', 1, kPlain, cut_);
      for (std::uint64_t k = at + 1; k < std::min(stop, cut_); ++k) {
        write_cell(current, k, kFill, 1, kPlain, cut_);
      }
    }
    current.length = std::max(current.length, stop);
    col_ = kNone;
  } else {
    set_column(stop);
  }
}

void Screen::line_feed(bool carriage_return) {
  const std::uint64_t at = carriage_return ? 0 : column();
  if (row_ == bottom()) {
    Line fresh;
    if (recent_.size() >= screen_lines_) {
      // The line that leaves the cursor's reach lends its cells' storage to the new one.
      pack_front();
      fresh.cells.swap(spare_cells_);
      fresh.cells.clear();
    }
    recent_.push_back(std::move(fresh));
    touch(row_ + 1);
    ++row_;
    bound_if_far_over();
  } else {
    ++row_;
  }
  col_ = at;
  set_column(at);
}

void Screen::escape(char32_t final) {
  if (final == '7' || final == '8') save_or_restore(final == '7');
  // Character sets, keypad modes, a reset and the rest: nothing a log shows.
}

void Screen::save_or_restore(bool save) {
  if (save) {
    saved_ = std::make_pair(row_, column());
    saved_pen_ = pen_;
  } else if (saved_) {
    row_ = std::clamp(saved_->first, top(), bottom());
    col_ = saved_->second;
    pen_ = saved_pen_;
  }
}

void Screen::csi(const Params& params, char private_marker, bool intermediates, char32_t final) {
  if (private_marker != 0 || intermediates) return;  // private modes and the like
  if (final == 'm') {
    pen_ = apply_sgr(pen_, params);
    return;
  }
  const std::uint64_t n = params.first();
  const std::uint64_t count = std::max<std::uint64_t>(n, 1);
  const std::uint64_t last_column = cut_ - 1;
  switch (final) {
    case 'A':
    case 'F': {  // up; up to the line's start
      const std::uint64_t at = final == 'F' ? 0 : column();
      const std::uint64_t least = std::min(top(), row_);
      row_ = row_ - least > count ? row_ - count : least;
      col_ = at;
      break;
    }
    case 'B':
    case 'E': {  // down; down to the line's start
      const std::uint64_t at = final == 'E' ? 0 : column();
      row_ = std::min(row_ + count, bottom());
      col_ = at;
      break;
    }
    case 'C': {  // a terminal stops at its right margin; the line's cut is ours
      const std::uint64_t at = column();
      col_ = std::max(at, std::min(at + count, last_column));
      break;
    }
    case 'D': {
      const std::uint64_t at = column();
      col_ = at > count ? at - count : 0;
      break;
    }
    case 'G':
    case '`':
      col_ = std::min(count - 1, last_column);
      break;
    case 'K':
      erase_in_line(static_cast<std::uint32_t>(n));
      break;
    case 'J':
      if (n == 0) {  // erase below: the rest of the line, the lines after it
        erase_in_line(0);
        while (bottom() > row_) recent_.pop_back();
      }
      break;
    case 'X': {
      const std::uint64_t at = column();
      Line& current = line(row_);
      touch(row_);
      expand(current);
      // As far as the line was ever written: a log line has no right edge to paint to.
      const Style fill = background_only(pen_);
      if (fill != kPlain) pad_to(current, std::min(at + count, current.written), cut_);
      const std::uint64_t end = std::min<std::uint64_t>(at + count, current.cells.size());
      if (at < end) {
        unsplit(current, at);
        unsplit(current, end);
        for (std::uint64_t k = at; k < end; ++k) {
          clear_mark(current, k);
          current.cells[k] = blank(fill);
        }
      }
      col_ = at;
      set_column(at);
      break;
    }
    case 's':
      save_or_restore(true);
      break;
    case 'u':
      save_or_restore(false);
      break;
    default:
      break;  // positions on a screen (H, f, d), scrolling regions, insertions
  }
}

void Screen::erase_in_line(std::uint32_t how) {
  const std::uint64_t at = column();
  Line& current = line(row_);
  touch(row_);
  // A terminal paints what it erases in the current background, to the row's right edge: here
  // the cells written so far, and the rest of the row through the line's end (its newline).
  // In the plain style the erased end of a line goes, so that a copy has no trailing blanks.
  if (how > 2) return;
  expand(current);
  const Style fill = background_only(pen_);
  auto& cells = current.cells;
  const std::uint64_t from = how == 0 ? at : 0;
  // As far as the line was ever written: a log line has no right edge to paint to.
  const std::uint64_t end = how == 1 ? std::min<std::uint64_t>(at + 1, current.written)
                                     : current.written;
  if (fill != kPlain) pad_to(current, end, cut_);
  if (how != 1 && fill == kPlain) {
    unsplit(current, from);
    while (cells.size() > from) {
      clear_mark(current, cells.size() - 1);
      cells.pop_back();
    }
    current.length = std::min(current.length, from);
    if (from <= cells.size()) current.hidden_marks = 0;
  } else if (from < std::min<std::uint64_t>(end, cells.size())) {
    unsplit(current, from);
    unsplit(current, end);
    for (std::uint64_t k = from; k < std::min<std::uint64_t>(end, cells.size()); ++k) {
      clear_mark(current, k);
      cells[k] = blank(fill);
    }
  }
  if (how != 1) current.eol = fill;
  col_ = at;
}

std::uint64_t Screen::top() const {
  const std::uint64_t reach = bottom() + 1 > screen_lines_ ? bottom() + 1 - screen_lines_ : 0;
  return std::max(recent_first(), reach);
}

std::uint64_t Screen::column() const {
  return col_ == kNone ? recent_[row_ - recent_first()].length : col_;
}

void Screen::set_column(std::uint64_t column) {
  col_ = column == recent_[row_ - recent_first()].length ? kNone : column;
}

// Lines out of the cursor's reach.

Packed Screen::packed_of(const Line& source) const {
  Packed out;
  out.has_text = true;
  out.hidden = source.hidden();
  out.eol = source.eol;
  if (source.compact) {
    out.text = source.text;
    out.runs = source.runs;
    out.chars = out.tk_chars = static_cast<std::uint32_t>(source.text_chars);
    return out;
  }
  const auto& cells = source.cells;
  bool simple = source.marks.empty();
  for (const Cell& cell : cells) {
    if (cell.ch >= 0x80 || cell.ch == kFill || cell.style != kPlain) {
      simple = false;
      break;
    }
  }
  if (simple) {  // plain ASCII, most of what programs print
    out.text.resize(cells.size());
    for (std::size_t k = 0; k < cells.size(); ++k) out.text[k] = static_cast<char>(cells[k].ch);
    out.chars = out.tk_chars = static_cast<std::uint32_t>(cells.size());
    return out;
  }
  out.text.reserve(cells.size() + source.mark_chars);
  std::uint32_t cp = 0, tk = 0;
  each_char(source, [&](char32_t c, Style style) {
    append_utf8(out.text, c);
    const std::uint32_t width = tk_units(c, tk_wide_twice_);
    extend_runs(out.runs, style, cp, tk, width);
    ++cp;
    tk += width;
  });
  out.chars = cp;
  out.tk_chars = tk;
  return out;
}

void Screen::pack_front() {
  Line& front = recent_.front();
  if (front.compact) {  // its text and runs move as they are
    Packed p;
    p.has_text = true;
    p.hidden = front.hidden();
    p.eol = front.eol;
    p.chars = p.tk_chars = static_cast<std::uint32_t>(front.text_chars);
    p.text = std::move(front.text);
    p.runs = std::move(front.runs);
    packed_.push_back(std::move(p));
  } else {
    packed_.push_back(packed_of(front));
  }
  packed_chars_ += packed_.back().chars;
  spare_cells_.swap(front.cells);
  recent_.pop_front();
}

void Screen::expand(Line& line) const {
  if (!line.compact) return;
  line.compact = false;
  std::vector<Cell>& cells = line.cells;
  cells.clear();
  each_of_text(line.text, line.runs, [&](char32_t c, Style style) {
    cells.push_back(Cell{c, 0, style});
  });
  line.written = std::max<std::uint64_t>(line.written, cells.size());
  std::string().swap(line.text);
  std::vector<Run>().swap(line.runs);
  line.text_chars = 0;
}

void Screen::bound_if_far_over() {
  // The limits hold exactly from batch to batch (take); meanwhile only what is held is kept
  // within bounds.
  const std::uint64_t held = packed_.size() + recent_.size();
  if (held > max_lines_ + screen_lines_ || (max_chars_ != 0 && fed_ > max_chars_ / 4)) {
    bound();
  }
}

std::uint64_t Screen::chars() const {
  std::uint64_t total = packed_chars_ + packed_.size() + recent_.size() - 1;
  for (const Line& l : recent_) total += l.shown() + l.mark_chars;  // fills counted: at most
  return total;
}

void Screen::bound() {
  const bool last_empty = recent_.back().empty();
  const std::uint64_t held = packed_.size() + recent_.size() - (last_empty ? 1 : 0);
  const std::int64_t excess = static_cast<std::int64_t>(held) - static_cast<std::int64_t>(max_lines_);
  std::int64_t over = 0;
  // A write adds at most its own characters: the exact count is needed only when the last one
  // plus what was fed since could be over the limit.
  if (max_chars_ != 0 && chars_at_most_ + fed_ > max_chars_) {
    chars_at_most_ = chars();
    over = static_cast<std::int64_t>(chars_at_most_) - static_cast<std::int64_t>(max_chars_);
  } else {
    chars_at_most_ += fed_;
  }
  fed_ = 0;
  if (excess <= 0 && over <= 0) return;
  const std::uint64_t room = row_ - first_;  // lines above the cursor
  std::uint64_t count = excess > 0 ? static_cast<std::uint64_t>(excess) : 0;
  if (over > 0) {
    std::vector<std::uint64_t> lengths;
    std::int64_t left = over;
    for (std::uint64_t k = 0; left > 0 && k < packed_.size() + recent_.size(); ++k) {
      const std::uint64_t length = k < packed_.size()
                                       ? packed_[k].chars
                                       : recent_[k - packed_.size()].shown();
      lengths.push_back(length);
      left -= static_cast<std::int64_t>(length + 1);
    }
    count = std::max(count, reaching(lengths, over));
  }
  count = std::min(count, room);
  if (count == 0) return;
  std::uint64_t keep = start_ != kNone ? start_ : bottom() + 1;
  if (keep_from_ != kNone) keep = std::min(keep, keep_from_);
  bool spilt = false;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t number = first_ + k;
    Packed gone;
    if (!packed_.empty()) {
      gone = std::move(packed_.front());
      packed_.pop_front();
      packed_chars_ -= gone.chars;
    } else {
      gone = packed_of(recent_.front());
      recent_.pop_front();
    }
    if (number >= keep && gone.has_text) {
      // The widget never had it as it is, or it is kept: the terminal gets it.
      if (spilled_.empty() || spilled_.back().hidden != 0) spilled_.emplace_back();
      Segment& segment = spilled_.back();
      segment.text += gone.text;
      if (gone.hidden != 0) {
        segment.hidden = gone.hidden;
        spilled_.emplace_back();
      }
      spilled_.back().text.push_back('\n');
      spilt = true;
    }
  }
  first_ += count;
  text_from_ = std::max(text_from_, first_);
  if (spilt) keep_all_ = true;
  if (keep_all_) keep_from_ = first_;
  if (max_chars_ != 0) chars_at_most_ = chars();
  if (start_ != kNone && start_ < first_) start_ = first_;
  if (keep_from_ != kNone && keep_from_ < first_) keep_from_ = first_;
  untag_before(first_);
}

// Edits out.

void Screen::drop_text_before(std::uint64_t before) {
  // Lines the widget has as they are, that no edit can reach and nobody keeps, keep only their
  // length and their runs.
  std::uint64_t last = std::min(before, row_);
  if (keep_from_ != kNone) last = std::min(last, keep_from_);
  last = std::min(last, recent_first());
  for (std::uint64_t number = std::max(text_from_, first_); number < last; ++number) {
    Packed& p = packed_[number - first_];
    p.has_text = false;
    std::string().swap(p.text);
  }
  text_from_ = std::max(text_from_, last);
}

std::vector<Run> Screen::runs_of(std::uint64_t row, std::uint32_t& tk_chars, Style& eol) const {
  if (row < recent_first()) {
    const Packed& p = packed_[row - first_];
    tk_chars = p.tk_chars;
    eol = p.eol;
    return p.runs;
  }
  const Line& l = recent_[row - recent_first()];
  if (l.compact) {
    tk_chars = static_cast<std::uint32_t>(l.text_chars);
    eol = l.eol;
    return l.runs;
  }
  std::vector<Run> runs;
  std::uint32_t cp = 0, tk = 0;
  each_char(l, [&](char32_t c, Style style) {
    const std::uint32_t width = tk_units(c, tk_wide_twice_);
    extend_runs(runs, style, cp, tk, width);
    ++cp;
    tk += width;
  });
  tk_chars = tk;
  eol = l.eol;
  return runs;
}

BatchLine Screen::batch_line(std::uint64_t row) const {
  if (row < recent_first()) {
    const Packed& p = packed_[row - first_];
    return BatchLine{p.text, p.chars, p.hidden, p.eol, p.runs};
  }
  Packed p = packed_of(recent_[row - recent_first()]);
  return BatchLine{std::move(p.text), p.chars, p.hidden, p.eol, std::move(p.runs)};
}

bool Screen::take(Batch& batch, std::size_t piece_lines, std::size_t piece_bytes) {
  bound();
  const std::uint64_t first = first_;
  std::uint64_t start = start_;
  if (start == kNone && first == widget_first_) return false;
  // Not before: the lines of the last batch may have been kept meanwhile (keep_from).
  drop_text_before(start == kNone ? widget_end_ - 1 : std::min(start, widget_end_ - 1));
  batch.replace = first >= widget_end_;
  if (batch.replace) {
    start = first;
    batch.trim = 0;
  } else {
    batch.trim = first - widget_first_;
    if (start == kNone) start = bottom() + 1;
    // A new line joins the one before it, so that one is written again.
    start = std::max(first, std::min(start, widget_end_ - 1));
  }
  batch.row = start - first;
  batch.first = first;
  batch.lines.clear();
  batch.pieces.assign(1, std::string());
  batch.markers.clear();
  std::size_t lines_in_piece = 0;
  for (std::uint64_t row = start; row <= bottom(); ++row) {
    std::string* piece = &batch.pieces.back();
    if (lines_in_piece >= piece_lines || piece->size() >= piece_bytes) {
      piece = &batch.pieces.emplace_back();
      lines_in_piece = 0;
    }
    BatchLine line;
    if (row < recent_first()) {
      const Packed& p = packed_[row - first_];
      piece->append(p.text);
      line = BatchLine{{}, p.chars, p.hidden, p.eol, p.runs};
    } else {
      Packed p = packed_of(recent_[row - recent_first()]);
      piece->append(p.text);
      line = BatchLine{{}, p.chars, p.hidden, p.eol, std::move(p.runs)};
    }
    if (line.hidden != 0) batch.markers.push_back(Marker{batch.pieces.size() - 1, piece->size(), line.hidden});
    if (row != bottom()) piece->push_back('\n');
    ++lines_in_piece;
    batch.lines.push_back(std::move(line));
  }
  // What the widget loses now carries no tags any more.
  if (batch.replace) {
    untag_all();
  } else {
    untag_from(start);
    untag_before(first);
  }
  widget_first_ = first;
  widget_end_ = bottom() + 1;
  shown_last_.clear();
  each_char(recent_.back(), [&](char32_t c, Style) { shown_last_.push_back(c); });
  shown_last_hidden_ = recent_.back().hidden();
  start_ = kNone;
  return true;
}

std::vector<Segment> Screen::spilled() {
  std::vector<Segment> out;
  out.swap(spilled_);
  return out;
}

void Screen::keep_from(std::uint64_t row) {
  if (!keep_all_) keep_from_ = row == kNone ? kNone : std::max(row, first_);
}

void Screen::settle(std::uint64_t row) {
  keep_all_ = false;
  keep_from(row);
}

std::vector<Segment> Screen::unshown() const {
  std::uint64_t row = start_;
  if (keep_from_ != kNone) row = row == kNone ? keep_from_ : std::min(row, keep_from_);
  std::vector<Segment> out;
  if (row == kNone) return out;
  out.emplace_back();
  for (std::uint64_t number = std::max({row, text_from_, first_}); number <= bottom(); ++number) {
    BatchLine l = batch_line(number);
    out.back().text += l.text;
    if (l.hidden != 0) {
      out.back().hidden = l.hidden;
      out.emplace_back();
    }
    if (number != bottom()) out.back().text.push_back('\n');
  }
  return out;
}

Line Screen::line_of(std::uint64_t row) const {
  if (row >= recent_first()) return recent_[row - recent_first()];
  // A packed line back in cells, from its text and runs.
  const Packed& p = packed_[row - first_];
  Line out;
  write_text(out, 0, decode_utf8(p.text));
  // Styles back on the cells, character by character.
  std::size_t run = 0;
  std::uint32_t cp = 0;
  for (Cell& cell : out.cells) {
    if (cell.ch == kFill) continue;
    while (run < p.runs.size() && p.runs[run].cp_start + p.runs[run].cp_length <= cp) ++run;
    if (run < p.runs.size() && p.runs[run].cp_start <= cp) cell.style = p.runs[run].style;
    cp += 1;
  }
  out.length += p.hidden;
  out.eol = p.eol;
  return out;
}

void Screen::write_text(Line& target, std::uint64_t column, const std::u32string& text) const {
  expand(target);
  for (char32_t c : text) {
    if (c == U'\t') {
      const std::uint64_t stop = std::min(column / kTabWidth * kTabWidth + kTabWidth, cut_);
      write_cell(target, column, U'\t', 1, kPlain, cut_);
      for (std::uint64_t k = column + 1; k < stop; ++k) write_cell(target, k, kFill, 1, kPlain, cut_);
      target.length = std::max(target.length, stop);
      column = std::max(stop, column + 1);
      continue;
    }
    const int width = widths_.of(c);
    if (width == 0) {
      column += static_cast<std::uint64_t>(write_mark(target, column, c, kPlain, cut_));
    } else {
      write_cell(target, column, c, width, kPlain, cut_);
      column += static_cast<std::uint64_t>(width);
    }
  }
}

Line Screen::line_from_text(const std::u32string& text) const {
  Line out;
  write_text(out, 0, text);
  return out;
}

void Screen::adopt(std::uint64_t lines, std::uint64_t widget_chars,
                   const std::u32string& last_line) {
  lines = std::max<std::uint64_t>(lines, 1);
  untag_all();
  if (first_ >= widget_end_) {
    // The lines it had are all trimmed already: the next batch replaces them anyway.
    widget_first_ = first_ >= lines ? first_ - lines : 0;
    widget_end_ = first_;
    keep_from_ = kNone;
    keep_all_ = false;
    return;
  }
  const std::uint64_t shown = widget_end_ - 1;  // the widget's last line after the last batch
  std::uint64_t row = row_;
  std::uint64_t col = col_;
  std::optional<Line> carried;  // the shown last line, if changed since: what it got since
  const bool has_text =
      shown >= recent_first() || (shown >= first_ && packed_[shown - first_].has_text);
  if (start_ != kNone && start_ <= shown && has_text) carried = line_of(shown);
  if (carried) expand(*carried);
  if (carried && shown_last_hidden_ == 0) {
    std::u32string text;
    each_char(*carried, [&](char32_t c, Style) { text.push_back(c); });
    if (text.compare(0, shown_last_.size(), shown_last_) == 0) {
      // Only added to since: what it showed goes, what it got stays.
      std::uint64_t taken = 0, dropped = 0;
      auto& cells = carried->cells;
      while (dropped < cells.size() && taken < shown_last_.size()) {
        if (cells[dropped].ch != kFill) {
          ++taken;
          auto found = carried->marks.find(dropped);
          if (found != carried->marks.end()) taken += found->second.size();
        }
        ++dropped;
      }
      while (dropped < cells.size() && cells[dropped].ch == kFill) ++dropped;
      Line rest;
      rest.compact = false;
      for (std::uint64_t k = dropped; k < cells.size(); ++k) {
        rest.cells.push_back(cells[k]);
        auto found = carried->marks.find(k);
        if (found != carried->marks.end()) {
          rest.marks[k - dropped] = found->second;
          rest.mark_chars += found->second.size();
        }
      }
      rest.length = carried->length - dropped;
      rest.hidden_marks = carried->hidden_marks;
      rest.eol = carried->eol;
      carried = std::move(rest);
      if (row == shown && col != kNone) col = col > dropped ? col - dropped : 0;
    }
  }
  const std::uint64_t begin = std::max(widget_end_, first_);
  std::deque<Line> newer;
  for (std::uint64_t number = begin; number <= bottom(); ++number) newer.push_back(line_of(number));
  Line merged = line_from_text(last_line);
  const std::uint64_t width = merged.length;
  if (carried) {
    const std::uint64_t base = merged.cells.size();
    for (std::uint64_t k = 0; k < carried->cells.size() && base + k < cut_; ++k) {
      merged.cells.push_back(carried->cells[k]);
      auto found = carried->marks.find(k);
      if (found != carried->marks.end()) {
        merged.marks[base + k] = found->second;
        merged.mark_chars += found->second.size();
      }
    }
    merged.length = merged.length + carried->length;
    merged.hidden_marks += carried->hidden_marks;
    merged.eol = carried->eol;
  }
  const bool carried_any = carried && !carried->empty();
  const std::uint64_t base = first_;
  const std::uint64_t new_bottom = base + lines - 1;
  // Their lengths are not known one by one: the widget's characters shared out.
  const std::uint64_t known = last_line.size() + lines - 1;
  const std::uint64_t each =
      (widget_chars > known ? widget_chars - known : 0) / std::max<std::uint64_t>(1, lines - 1);
  // Past the line cap, the oldest of them are no longer held: the next batch trims them.
  const std::uint64_t unknown = std::min(lines - 1, max_lines_);
  first_ = base + (lines - 1 - unknown);
  packed_.clear();
  packed_chars_ = 0;
  for (std::uint64_t k = 0; k < unknown; ++k) {
    Packed unknown;
    unknown.chars = static_cast<std::uint32_t>(std::min<std::uint64_t>(each, UINT32_MAX));
    unknown.tk_chars = unknown.chars;
    packed_.push_back(std::move(unknown));
    packed_chars_ += each;
  }
  text_from_ = new_bottom;
  recent_.clear();
  recent_.push_back(std::move(merged));
  for (Line& l : newer) recent_.push_back(std::move(l));
  widget_first_ = base;
  widget_end_ = new_bottom + 1;
  shown_last_ = last_line;
  shown_last_hidden_ = 0;
  start_ = (carried_any || !newer.empty()) ? new_bottom : kNone;
  keep_from_ = kNone;
  keep_all_ = false;
  saved_.reset();
  if (row >= begin) {
    row_ = new_bottom + 1 + row - begin;
    col_ = col;
  } else if (row == shown && carried) {
    row_ = new_bottom;
    col_ = col == kNone ? kNone : width + col;
  } else {
    row_ = new_bottom;
    col_ = col == kNone || col >= width ? kNone : col;
  }
  if (col_ != kNone && row_ == bottom() && col_ >= line(row_).length) col_ = kNone;
  while (recent_.size() > screen_lines_ && row_ > recent_first()) pack_front();
  chars_at_most_ = chars();
}

// Tags.

void Screen::count_use(Style style, int delta) {
  if (delta > 0) {
    ++tag_uses_[style];
    return;
  }
  auto found = tag_uses_.find(style);
  if (found == tag_uses_.end()) return;
  if (--found->second == 0) {
    tag_uses_.erase(found);
    unused_.push_back(style);
  }
}

void Screen::untag_from(std::uint64_t row) {
  while (!tagged_.empty() && tag_first_ + tagged_.size() > row) {
    for (Style s : tagged_.back()) count_use(s, -1);
    tagged_.pop_back();
  }
}

void Screen::untag_before(std::uint64_t row) {
  while (!tagged_.empty() && tag_first_ < row) {
    for (Style s : tagged_.front()) count_use(s, -1);
    tagged_.pop_front();
    ++tag_first_;
  }
  if (tagged_.empty()) tag_first_ = std::max(tag_first_, row);
}

void Screen::untag_all() {
  untag_from(0);
  tag_first_ = first_;
}

TagPlan Screen::tags(std::uint64_t top_row, std::uint64_t bottom_row, std::uint64_t margin) {
  TagPlan plan;
  const std::uint64_t rows = widget_end_ - widget_first_;
  bottom_row = std::min(bottom_row, rows - 1);
  top_row = std::min(top_row, bottom_row);
  // As line numbers: the rows wanted, [want_first, want_end).
  // Lines trimmed since the last batch, or changed since, or gone (erased below) are left as
  // they are: the next batch deletes them.
  std::uint64_t want_end = widget_first_ + std::min(rows, bottom_row + 1 + margin);
  want_end = std::min({want_end, bottom() + 1, start_});
  const std::uint64_t want_first =
      std::min(want_end, std::max(first_, widget_first_ + (top_row > margin ? top_row - margin : 0)));
  auto tk_row = [&](std::uint64_t number) { return number - widget_first_ + 1; };

  // Rows that leave: each style's tag comes off their whole stretch at once.
  auto remove = [&](std::uint64_t from, std::uint64_t to, const std::vector<Style>& styles) {
    std::unordered_set<Style> seen;
    for (Style s : styles) {
      if (!seen.insert(s).second) continue;
      plan.changes.push_back(TagChange{TagChange::remove, s, {tk_row(from), 0, tk_row(to), 0}});
    }
  };
  if (!tagged_.empty()) {
    const std::uint64_t tag_end = tag_first_ + tagged_.size();
    if (tag_end <= want_first || tag_first_ >= want_end) {
      std::vector<Style> all;
      for (const auto& styles : tagged_) all.insert(all.end(), styles.begin(), styles.end());
      remove(tag_first_, tag_end, all);
      untag_all();
    } else {
      if (tag_first_ < want_first) {
        std::vector<Style> leaving;
        for (std::uint64_t n = tag_first_; n < want_first; ++n) {
          const auto& styles = tagged_[n - tag_first_];
          leaving.insert(leaving.end(), styles.begin(), styles.end());
        }
        remove(tag_first_, want_first, leaving);
        untag_before(want_first);
      }
      if (tag_first_ + tagged_.size() > want_end) {
        std::vector<Style> leaving;
        for (std::uint64_t n = want_end; n < tag_first_ + tagged_.size(); ++n) {
          const auto& styles = tagged_[n - tag_first_];
          leaving.insert(leaving.end(), styles.begin(), styles.end());
        }
        remove(want_end, tag_first_ + tagged_.size(), leaving);
        untag_from(want_end);
      }
    }
  }
  if (tagged_.empty()) tag_first_ = want_first;

  // Rows that come: their runs, one change per style.
  std::unordered_map<Style, std::size_t> change_of;
  auto tag_row = [&](std::uint64_t number) {
    std::uint32_t tk_chars = 0;  // the marker of a cut line comes after them: the newline is
    Style eol = kPlain;          // found as the line's end instead
    const std::vector<Run> runs = runs_of(number, tk_chars, eol);
    std::vector<Style> styles;
    auto add = [&](Style s, std::uint64_t from_row, std::uint64_t from_char, std::uint64_t to_row,
                   std::uint64_t to_char) {
      auto found = change_of.find(s);
      if (found == change_of.end()) {
        found = change_of.emplace(s, plan.changes.size()).first;
        plan.changes.push_back(TagChange{TagChange::add, s, {}});
      }
      auto& ranges = plan.changes[found->second].ranges;
      ranges.insert(ranges.end(), {from_row, from_char, to_row, to_char});
      if (tag_uses_.find(s) == tag_uses_.end()) plan.created.push_back(s);
      count_use(s, +1);
      styles.push_back(s);
    };
    const std::uint64_t r = tk_row(number);
    for (const Run& run : runs) add(run.style, r, run.tk_start, r, run.tk_start + run.tk_length);
    // The background of an erased row: on its newline, which Tk paints to the right edge.
    if (eol != kPlain && number + 1 < widget_end_) add(eol, r, kLineEnd, r + 1, 0);
    return styles;
  };
  if (tagged_.empty()) {
    for (std::uint64_t n = want_first; n < want_end; ++n) tagged_.push_back(tag_row(n));
  } else {
    for (std::uint64_t n = tag_first_; n-- > want_first;) {
      tagged_.push_front(tag_row(n));
      tag_first_ = n;
    }
    for (std::uint64_t n = tag_first_ + tagged_.size(); n < want_end; ++n) {
      tagged_.push_back(tag_row(n));
    }
  }
  // A tag whose uses went to 0 and back again is still wanted.
  for (Style s : unused_) {
    if (tag_uses_.find(s) == tag_uses_.end()) plan.deleted.push_back(s);
  }
  unused_.clear();
  std::sort(plan.deleted.begin(), plan.deleted.end());
  plan.deleted.erase(std::unique(plan.deleted.begin(), plan.deleted.end()), plan.deleted.end());
  // Created means "not configured in Tk now": one that was unused and deleted is created anew.
  std::sort(plan.created.begin(), plan.created.end());
  plan.created.erase(std::unique(plan.created.begin(), plan.created.end()), plan.created.end());
  return plan;
}

}  // namespace terminal
