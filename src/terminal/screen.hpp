// What a terminal shows for the text a program writes, kept as the lines of a log widget, and
// the widget's edits to show them.
//
// No Python and no Tk here: the Python type (module.cpp) feeds text with the interpreter lock
// released and turns batches into Tcl. Unlike a terminal it keeps a scrollback, not a screen:
// the cursor reaches only the newest `screen_lines` lines, a line feed also returns the
// carriage (as a terminal's output processing does), and positions on a screen (CSI H),
// scrolling regions and insertions are consumed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "terminal/parser.hpp"
#include "terminal/style.hpp"
#include "terminal/widths.hpp"

namespace terminal {

/// One column of an editable line. kFill is the right half of a wide character and the
/// columns a tab skips; `mark` is 1 when combining marks are joined to it.
struct Cell {
  char32_t ch;
  std::uint32_t mark;
  Style style;
};
inline constexpr char32_t kFill = 0;

/// A styled stretch of a line: offsets in code points and in Tk's index characters (which
/// count a character beyond the BMP twice where Tcl holds text as UTF-16).
struct Run {
  std::uint32_t cp_start, cp_length, tk_start, tk_length;
  Style style;
};

/// A line the cursor can still reach. While it is only written to at its end with characters
/// of one column each (most lines are), it is compact: their UTF-8 and the runs of their styles.
/// Any other edit turns it into cells, one per column up to the cut.
struct Line {
  bool compact = true;
  std::string text;             // compact: the shown characters
  std::vector<Run> runs;        // compact: its styled runs
  std::uint64_t text_chars = 0;  // compact: the shown characters, which are its columns
  std::vector<Cell> cells;
  std::map<std::uint64_t, std::u32string> marks;  // by column, for cells whose `mark` is 1
  std::uint64_t length = 0;           // the columns it really has, past the cut included
  std::uint64_t hidden_marks = 0;     // combining marks left out at the cut
  std::uint64_t mark_chars = 0;
  Style eol = kPlain;  // erased to its end in a background colour: the rest of the row has it
  std::uint64_t written = 0;  // the columns ever written, those erased since included

  std::uint64_t shown() const { return compact ? text_chars : cells.size(); }
  std::uint64_t hidden() const { return length - shown() + hidden_marks; }
  bool empty() const { return shown() == 0 && length == 0; }
};

/// A line the cursor can no longer reach.
struct Packed {
  std::string text;       // UTF-8 of the shown cells, while it may still be needed
  bool has_text = false;
  std::uint32_t chars = 0;     // code points shown
  std::uint32_t tk_chars = 0;  // the same in Tk's index characters
  std::uint64_t hidden = 0;    // characters past the cut, counted by the marker
  Style eol = kPlain;
  std::vector<Run> runs;       // styled runs only
};

/// Text for the terminal or the widget: UTF-8, and after its last line a marker for `hidden`
/// characters when that is not 0. Lines are ended by '\n' within `text`.
struct Segment {
  std::string text;
  std::uint64_t hidden = 0;
};

/// One line of a batch, as the widget gets it.
struct BatchLine {
  std::string text;
  std::uint32_t chars;
  std::uint64_t hidden;
  Style eol;
  std::vector<Run> runs;
};

/// A marker for `hidden` characters, to go at byte `offset` of piece `piece`.
struct Marker {
  std::size_t piece, offset;
  std::uint64_t hidden;
};

struct Batch {
  bool replace;
  std::uint64_t trim;
  std::uint64_t row;
  std::uint64_t first;
  // The text to insert, UTF-8, in pieces of about piece_lines whole lines (or piece_bytes),
  // the markers of cut lines left out; and each line's runs, hidden count and end style.
  std::vector<std::string> pieces;
  std::vector<Marker> markers;
  std::vector<BatchLine> lines;  // their `text` stays empty
};

/// A change of Tk tags: add or remove `style`'s tag on index ranges, or delete the tag.
/// An index is (line, character), the line counted from 1 as Tk does; kLineEnd is the line's
/// end (its newline).
struct TagChange {
  enum Verb : std::uint8_t { add, remove } verb;
  Style style;
  std::vector<std::uint64_t> ranges;  // line, char, line, char for each range
};

inline constexpr std::uint64_t kLineEnd = UINT64_MAX;

struct TagPlan {
  std::vector<Style> created;  // tags to configure before the changes
  std::vector<TagChange> changes;
  std::vector<Style> deleted;  // tags no text uses any more
};

class Screen {
 public:
  static constexpr std::uint64_t kNone = UINT64_MAX;

  Screen(std::uint64_t max_lines, std::uint64_t cut, std::uint64_t max_chars,
         std::uint64_t screen_lines, const Widths& widths, bool tk_wide_twice);

  template <class C>
  void feed(const C* text, std::size_t n) {
    parse(parser_, *this, text, n);
    fed_ += n;
    bound_if_far_over();
  }

  /// The widget's edit since the last one; false when there is none.
  bool take(Batch& batch, std::size_t piece_lines, std::size_t piece_bytes);
  /// About how many lines the next batch holds.
  std::uint64_t lines_to_take() const {
    return bottom() + 1 - std::min(start_ == kNone ? bottom() + 1 : start_, widget_end_ - 1);
  }
  /// The last batch from `row` on never reached the widget: those lines count as changed.
  void not_taken(std::uint64_t row) { touch(std::max(row, first_)); }
  /// The lines trimmed before the widget had them as they were, or while kept.
  std::vector<Segment> spilled();
  void keep_from(std::uint64_t row);  // kNone: only what an edit can still reach
  void settle(std::uint64_t row);
  /// The text of the lines kept and of those changed since the last batch, to the end.
  std::vector<Segment> unshown() const;
  /// The widget was emptied or edited behind our back; `last_line` is its last line.
  void adopt(std::uint64_t lines, std::uint64_t chars, const std::u32string& last_line);
  /// Tags for the widget's rows [top, bottom] (from 0) and `margin` rows around them; only
  /// while the widget holds the last batch whole.
  TagPlan tags(std::uint64_t top, std::uint64_t bottom, std::uint64_t margin);
  std::size_t tags_in_use() const { return tag_uses_.size(); }

  // The parser's sink.
  template <class C>
  void print(const C* text, std::size_t n);
  void execute(char32_t c);
  void csi(const Params& params, char private_marker, bool intermediates, char32_t final);
  void escape(char32_t final);

 private:
  std::uint64_t bottom() const { return first_ + packed_.size() + recent_.size() - 1; }
  std::uint64_t recent_first() const { return first_ + packed_.size(); }
  std::uint64_t top() const;
  Line& line(std::uint64_t row) { return recent_[row - recent_first()]; }
  std::uint64_t column() const;
  void set_column(std::uint64_t column);
  void touch(std::uint64_t row) {
    if (start_ == kNone || row < start_) start_ = row;
  }

  void put(char32_t c, int width);
  void line_feed(bool carriage_return);
  void tab();
  void save_or_restore(bool save);
  void erase_in_line(std::uint32_t how);

  void pack_front();
  void bound_if_far_over();
  void bound();
  std::uint64_t chars() const;
  void drop_text_before(std::uint64_t before);
  void untag_from(std::uint64_t row);
  void untag_before(std::uint64_t row);
  void untag_all();
  void count_use(Style style, int delta);
  std::vector<Run> runs_of(std::uint64_t row, std::uint32_t& tk_chars, Style& eol) const;
  Line line_of(std::uint64_t row) const;
  Line line_from_text(const std::u32string& text) const;
  void write_text(Line& line, std::uint64_t column, const std::u32string& text) const;
  BatchLine batch_line(std::uint64_t row) const;
  Packed packed_of(const Line& line) const;
  void expand(Line& line) const;

  std::uint64_t max_lines_, cut_, max_chars_, screen_lines_;
  const Widths& widths_;
  bool tk_wide_twice_;
  Parser parser_;

  std::uint64_t first_ = 0;  // the number of the first line held
  std::deque<Packed> packed_;
  std::deque<Line> recent_;
  std::vector<Cell> spare_cells_;  // storage of the last line packed, for the next new one
  std::uint64_t packed_chars_ = 0;
  std::uint64_t row_ = 0;
  std::uint64_t col_ = kNone;  // kNone: at the end of the line
  std::optional<std::pair<std::uint64_t, std::uint64_t>> saved_;
  Style saved_pen_ = kPlain;
  Style pen_ = kPlain;
  std::uint64_t start_ = kNone;  // the first line changed since the last batch
  std::uint64_t widget_first_ = 0, widget_end_ = 1;
  std::u32string shown_last_;  // the widget's last line after the last batch, marker included
  std::uint64_t shown_last_hidden_ = 0;
  std::uint64_t keep_from_ = kNone;
  // Once lines spill, every later one is kept for the terminal too until `settle`: otherwise
  // the terminal would show the oldest lines of a flood and its newest, and nowhere the ones
  // drawn in between but trimmed before anyone could read them.
  bool keep_all_ = false;
  std::uint64_t text_from_ = 0;  // packed lines before it have no text any more
  std::vector<Segment> spilled_;
  std::uint64_t fed_ = 0;
  std::uint64_t chars_at_most_ = 0;

  // The rows that carry their tags, [tag_first_, tag_first_ + tagged_.size()), as line
  // numbers, with the styles tagged on each; and how many of them use each style.
  std::uint64_t tag_first_ = 0;
  std::deque<std::vector<Style>> tagged_;
  std::unordered_map<Style, std::uint64_t> tag_uses_;
  std::vector<Style> unused_;  // styles whose tag no text uses
};

/// UTF-8 of one code point appended to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace terminal
