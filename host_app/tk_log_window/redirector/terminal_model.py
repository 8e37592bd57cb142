"""What a terminal shows for the text a program writes, as edits of a text widget's lines.

No Tk and no threads: `feed()` takes text as it was written, escape sequences included, and
`take()` hands out one `Batch`, the widget's edit since the last one (trim the oldest lines,
rewrite from a line on, or replace everything), with the text in runs of one style each.
Lines that the widget never got before they were trimmed are handed out by `spilled()`, for
whoever keeps every line (the host's redirector sends them to the terminal).

What it models: carriage return, line feed (which also returns, as a terminal's output
processing does), backspace, tab stops every 8 columns, cursor up, down, forward, back, to a
column and to the next or previous line, saved and restored cursor, erase in line, erase
below, and SGR styles (8, 16, 256 and 24-bit colours, bold, italic, underline, reverse).
Every other escape or control sequence (CSI, OSC such as titles and hyperlinks, DCS) is
consumed. Columns are display columns: East Asian wide characters take two, combining marks
none. Unlike a terminal it keeps a scrollback, not a screen: the cursor can go up only within
the newest `SCREEN_LINES` lines, which is more than any terminal's height.

The widget keeps the newest `max_lines` lines and at most `max_chars` characters; a line
shows at most `max_line_chars` columns, followed by a marker that counts the rest.
"""

import re
import unicodedata
from collections import deque
from itertools import islice

SCREEN_LINES = 200
TAB_WIDTH = 8

# The 16 colours of GNOME Terminal's "Tango" palette: readable on a light background, which
# xterm's pure yellow and cyan are not.
PALETTE = (
    "#000000", "#cc0000", "#4e9a06", "#c4a000", "#3465a4", "#75507b", "#06989a", "#d3d7cf",
    "#555753", "#ef2929", "#8ae234", "#fce94f", "#729fcf", "#ad7fa8", "#34e2e2", "#eeeeec",
)  # fmt: skip


def colour_256(n):
    """The colour of index `n` of the 256-colour palette, as "#rrggbb"."""
    if n < 16:
        return PALETTE[n]
    if n < 232:
        n -= 16
        levels = [0 if v == 0 else 55 + 40 * v for v in (n // 36, n // 6 % 6, n % 6)]
        return "#{:02x}{:02x}{:02x}".format(*levels)
    grey = 8 + 10 * (n - 232)
    return f"#{grey:02x}{grey:02x}{grey:02x}"


class Style(tuple):
    """How a run of text looks: (foreground, background, bold, italic, underline, reverse);
    colours are "#rrggbb" or None for the widget's own. The plain style is None, not a Style."""

    __slots__ = ()
    fg = property(lambda self: self[0])
    bg = property(lambda self: self[1])
    bold = property(lambda self: self[2])
    italic = property(lambda self: self[3])
    underline = property(lambda self: self[4])
    reverse = property(lambda self: self[5])


_PLAIN = (None, None, False, False, False, False)
_SGR_FLAGS = {1: (2, True), 3: (3, True), 4: (4, True), 7: (5, True), 21: (4, True)}
_SGR_FLAGS.update({22: (2, False), 23: (3, False), 24: (4, False), 27: (5, False)})


def _extended_colour(values):
    """The colour of "38;5;n" or "38;2;r;g;b" (values after the 38), and how many it used."""
    if len(values) >= 2 and values[0] == 5:
        return (colour_256(values[1]) if 0 <= values[1] < 256 else None), 2
    if len(values) >= 4 and values[0] == 2:
        rgb = values[1:4]
        if all(0 <= v < 256 for v in rgb):
            return "#{:02x}{:02x}{:02x}".format(*rgb), 4
        return None, 4
    return None, len(values)


def apply_sgr(style, params):
    """The style after "ESC [ params m" when it was `style` before."""
    pen = list(style or _PLAIN)
    fields = params.split(";") if params else ["0"]
    i = 0
    while i < len(fields):
        field = fields[i]
        i += 1
        parts = field.split(":")
        try:
            code = int(parts[0]) if parts[0] else 0
        except ValueError:
            continue
        if code in (38, 48):
            if len(parts) > 1:  # "38:2::r:g:b" or "38:2:r:g:b" or "38:5:n"
                numbers = [int(p) if p.isdigit() else 0 for p in parts[1:]]
                if numbers[:1] == [2] and len(numbers) == 5:
                    del numbers[1]  # the colour space id
                colour, _ = _extended_colour(numbers)
            else:
                numbers = []
                for rest in fields[i : i + 4]:
                    numbers.append(int(rest) if rest.isdigit() else 0)
                colour, used = _extended_colour(numbers)
                i += used
            pen[0 if code == 38 else 1] = colour
        elif code == 0:
            pen = list(_PLAIN)
        elif code in _SGR_FLAGS:
            index, value = _SGR_FLAGS[code]
            if code == 4 and len(parts) > 1:
                value = parts[1] not in ("", "0")
            pen[index] = value
        elif 30 <= code <= 37:
            pen[0] = PALETTE[code - 30]
        elif 40 <= code <= 47:
            pen[1] = PALETTE[code - 40]
        elif 90 <= code <= 97:
            pen[0] = PALETTE[code - 82]
        elif 100 <= code <= 107:
            pen[1] = PALETTE[code - 92]
        elif code == 39:
            pen[0] = None
        elif code == 49:
            pen[1] = None
    return None if tuple(pen) == _PLAIN else Style(pen)


_widths = {}
# (style before, parameters) -> style after: a coloured log repeats a few of them.
_sgr_cache = {}


def char_width(ch):
    """Columns a character takes on a terminal: 2 East Asian wide or fullwidth, 0 combining
    marks and other zero-width characters, else 1."""
    width = _widths.get(ch)
    if width is None:
        if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
            width = 0
        elif unicodedata.east_asian_width(ch) in ("W", "F"):
            width = 2
        else:
            width = 1
        if len(_widths) < 65536:
            _widths[ch] = width
    return width


def text_width(text):
    """Display columns of `text` (no controls), tabs taken as they are at the line start."""
    if text.isascii() and "\t" not in text:
        return len(text)
    return len(_cells(text, 0, []))


def _cells(text, column, into):
    """Appends to `into` the cells that `text` (no controls but tabs) takes from `column`: one
    per column, a character with its combining marks, "" for the right half of a wide one
    and for the columns a tab skips. Returns `into`."""
    if text.isascii() and "\t" not in text:
        into.extend(text)
        return into
    for ch in text:
        if ch == "\t":
            end = (column + len(into)) // TAB_WIDTH * TAB_WIDTH + TAB_WIDTH
            into.append("\t")
            into.extend([""] * (end - column - len(into)))
            continue
        width = char_width(ch) if not ch.isascii() else 1
        if width == 1:
            into.append(ch)
        elif width == 2:
            into.append(ch)
            into.append("")
        elif into:
            # A combining mark joins the character before it (past a wide one's right half).
            k = len(into) - 1
            while k > 0 and into[k] == "":
                k -= 1
            into[k] += ch
        else:
            into.append(ch)  # nothing to join here: it stands alone, as a terminal draws it
    return into


class _Line:
    """A line that was edited or styled: one cell per column up to the cut (see `_cells`), the
    style of each, and the columns the line really has (those beyond the cut included)."""

    __slots__ = ("cells", "styles", "length")

    def __init__(self, text=""):
        self.cells = _cells(text, 0, [])
        self.styles = [None] * len(self.cells)
        self.length = len(self.cells)

    def text(self):
        return "".join(self.cells)

    def runs(self):
        """[(text, style)] of the shown cells, neighbours of one style joined."""
        runs, cells, styles = [], self.cells, self.styles
        start, n = 0, len(cells)
        while start < n:
            style = styles[start]
            end = start + 1
            while end < n and styles[end] == style:
                end += 1
            runs.append(("".join(cells[start:end]), style))
            start = end
        return runs

    def _unsplit(self, column):
        """A wide character or a tab that `column` cuts through becomes spaces, as a terminal
        blanks a wide character one half of which is written over."""
        cells = self.cells
        if column >= len(cells) or cells[column] != "":
            return
        owner = column
        while owner > 0 and cells[owner] == "":
            owner -= 1
        end = column
        while end < len(cells) and cells[end] == "":
            end += 1
        cells[owner:end] = [" "] * (end - owner)

    def write(self, column, text, style, cut):
        """Writes `text` (no controls but tabs) from `column`; returns the column after it."""
        cells, styles = self.cells, self.styles
        if column == len(cells) == self.length and text.isascii() and "\t" not in text:
            # Appending, the usual case.
            end = column + len(text)
            if end > cut:
                text = text[: max(0, cut - column)]
            cells.extend(text)
            styles.extend([style] * len(text))
            self.length = end
            return end
        new = _cells(text, column, [])
        end = column + len(new)
        if column < cut:
            if len(cells) < column:
                pad = column - len(cells)
                cells.extend(" " * pad)
                styles.extend([None] * pad)
            self._unsplit(column)
            self._unsplit(end)
            keep = min(end, cut) - column
            cells[column : column + keep] = new[:keep]
            styles[column : column + keep] = [style] * keep
        self.length = max(self.length, end)
        return end

    def join_mark(self, column, mark):
        """A combining mark written at `column` joins the character before it."""
        cells = self.cells
        k = min(column, len(cells)) - 1
        while k > 0 and cells[k] == "":
            k -= 1
        if k >= 0:
            cells[k] += mark

    def erase(self, start, end=None):
        """Blanks the columns from `start` to `end` (None: to the end of the line, which then
        ends there)."""
        cells, styles = self.cells, self.styles
        self._unsplit(start)
        if end is None:
            del cells[start:], styles[start:]
            self.length = min(self.length, start)
            return
        end = min(end, len(cells))
        if start < end:
            self._unsplit(end)
            cells[start:end] = [" "] * (end - start)
            styles[start:end] = [None] * (end - start)

    def drop_chars(self, count):
        """Removes the first `count` characters (whole cells); returns the columns removed."""
        taken = column = 0
        cells = self.cells
        while column < len(cells) and taken < count:
            taken += len(cells[column])
            column += 1
        while column < len(cells) and cells[column] == "":
            column += 1
        del cells[:column], self.styles[:column]
        self.length -= column
        return column

    def __len__(self):  # the characters the widget shows for it, the marker aside
        return sum(map(len, self.cells))


class _Styled:
    """A line of ASCII text in styles, written only left to right (what coloured logs print):
    its runs as written, made into a _Line the first time something else edits it, since a
    cell and a style a character cost several times more to make than the line itself."""

    __slots__ = ("parts", "length")

    def __init__(self, parts, length):
        self.parts = parts  # [(text, style)], none empty
        self.length = length  # its columns, which are its characters

    def text(self):
        return "".join([text for text, _ in self.parts])

    def runs(self):
        return list(self.parts)

    def edited(self):
        line = _Line()
        cells, styles = line.cells, line.styles
        for text, style in self.parts:
            cells.extend(text)
            styles.extend([style] * len(text))
        line.length = self.length
        return line

    def __len__(self):
        return self.length


def _edited(line):
    """`line` (a str, a _Styled or a _Line) as a _Line, to be edited."""
    if type(line) is str:
        return _Line(line)
    if type(line) is _Styled:
        return line.edited()
    return line


class Batch:
    """One edit of the widget. In order: with `replace`, empty it; else delete its oldest
    `trim` lines; then delete from the start of line `row` (0-based, counted after the trim)
    to the end, and insert `runs` there, [(text, style)]."""

    __slots__ = ("replace", "trim", "row", "runs", "first")

    def __init__(self, replace, trim, row, runs, first):
        self.replace, self.trim, self.row, self.runs = replace, trim, row, runs
        self.first = first  # the number of the widget's first line after it, counted from 0

    def text(self):
        return "".join(text for text, _ in self.runs)

    def __repr__(self):
        return (
            f"Batch(replace={self.replace}, trim={self.trim}, row={self.row}, runs={self.runs!r})"
        )


def _marker(count):
    return f" [… {count} caracteres a mais, não mostrados]"


# What the general path stops at: every escape sequence (complete), an escape that may be the
# start of one still to come, and each control character but the line feed.
_CONTROL = re.compile(
    r"\x1b(?:"
    r"\[([0-?]*)([ -/]*)([@-~])"  # CSI: parameters, intermediates, final
    r"|\][^\x07\x1b]*(?:\x07|\x1b\\)"  # OSC, ended by BEL or ST
    r"|[PX^_][^\x1b]*\x1b\\"  # DCS, SOS, PM, APC, ended by ST
    r"|(?![\[\]PX^_])[ -/]*[0-~]"  # the others: ESC 7, ESC 8, ESC ( B, ESC c ...
    r")"
    r"|[\x00-\x09\x0b-\x1f\x7f-\x9f]"
)
# The fast path takes text without any of them but tabs; for ASCII text a byte table finds
# them several times faster than the regular expression.
_NOT_PLAIN = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
_CONTROL_BYTES = bytes(0 if b < 32 and b not in (9, 10) or b == 127 else 1 for b in range(256))


def _is_plain(text):
    """No control character in `text` but tabs and line feeds."""
    if text.isascii():
        return b"\0" not in text.encode("ascii").translate(_CONTROL_BYTES)
    return not _NOT_PLAIN.search(text)


# An escape at the end that a later write may complete.
_UNFINISHED = re.compile(r"\x1b(?:\[[0-?]*[ -/]*|\][^\x07\x1b]*\x1b?|[PX^_][^\x1b]*\x1b?|[ -/]*)\Z")
_SURROGATES = re.compile("[\ud800-\udfff]")
_LONGEST_UNFINISHED = 1 << 16
# SGR sequences only: text that has no other control (coloured log lines) takes the styled
# fast path, split around them by one call.
_SGR_SPLIT = re.compile(r"\x1b\[([0-9;:]*)m")


def _made(parts, width):
    """The line of these runs: a str when none is styled."""
    for _, style in parts:
        if style is not None:
            return _Styled(parts, width)
    return "".join([text for text, _ in parts])


class Terminal:
    """The lines a terminal shows for what was fed, and the widget's edits to show them.

    Lines are numbered from 0 in the order they were made. `_old` holds the lengths of the
    oldest lines the widget holds, which no edit can reach any more; `_recent` the newer ones,
    each a str (plain text within the cut) or a _Line.
    """

    def __init__(
        self, max_lines, max_line_chars, max_chars=None, marker=_marker, screen_lines=SCREEN_LINES
    ):
        if max_lines < 1:
            raise ValueError("max_lines must be at least 1")
        if max_line_chars < 1:
            raise ValueError("max_line_chars must be at least 1")
        if max_chars is not None and max_chars < 1:
            raise ValueError("max_chars must be at least 1")
        self.max_lines = max_lines
        self.cut = max_line_chars
        self.max_chars = max_chars
        self.marker = marker
        self.screen_lines = screen_lines
        self._first = 0  # the number of the first line held
        self._old = deque()
        self._old_chars = 0
        self._recent = deque([""])
        self._row = 0  # the cursor's line
        self._col = None  # its column; None: at the end of the line
        self._saved = None
        self._pen = None
        self._unfinished = ""  # an escape sequence that the next write may complete
        self._start = None  # the first line changed since the last batch
        self._widget = (0, 1)  # the lines the widget holds, [first, end), after the last batch
        self._shown_last = ""  # the text of the widget's last line after it
        self._keep_from = None
        # Once lines spill, every later one is kept for the terminal too until `settle`:
        # otherwise the terminal would show the oldest lines of a flood and its newest, and
        # nowhere the ones drawn in between but trimmed before anyone could read them.
        self._keep_all = False
        self._spilled = []
        self._fed = 0  # characters fed since the bounds were last applied
        self._chars_at_most = 0  # the characters held then, or more

    # Text in.

    def feed(self, text):
        """Takes text as a program wrote it."""
        if self._unfinished:
            text = self._unfinished + text
            self._unfinished = ""
        if not text:
            return
        if not text.isascii() and _SURROGATES.search(text):
            text = _SURROGATES.sub("\ufffd", text)  # Tcl cannot hold lone surrogates
        at_end = self._col is None and self._row == self._bottom()
        if at_end and self._pen is None and _is_plain(text):
            self._plain(text)
        elif not (at_end and "\x1b[" in text and text.isascii() and self._styled(text)):
            self._general(text)
        # The limits hold exactly from batch to batch (take); meanwhile only what is held
        # is kept within bounds.
        self._fed += len(text)
        if len(self._recent) > self.max_lines + self.screen_lines or (
            self.max_chars is not None and self._fed > self.max_chars // 4
        ):
            self._bound()

    def _bottom(self):
        return self._first + len(self._old) + len(self._recent) - 1

    def _index(self, row):
        return row - self._first - len(self._old)

    def _plain(self, text):
        """Text without controls but tabs and line feeds, at the end of the last line, in the
        plain style: most of what programs print."""
        recent, cut = self._recent, self.cut
        lines = text.split("\n")
        self._touch(self._row)
        last, first = recent[-1], lines[0]
        if type(last) is str and len(last) + len(first) <= cut:
            recent[-1] = last + first
        elif first:
            self._put(first)
        if len(lines) == 1:
            return
        if len(text) <= cut or max(map(len, lines)) <= cut:
            recent.extend(lines[1:])
        else:
            for line in lines[1:]:
                recent.append("")
                if len(line) <= cut:
                    recent[-1] = line
                else:
                    self._row, self._col = self._bottom(), None
                    self._put(line)
        self._row, self._col = self._bottom(), None

    def _styled(self, text):
        """ASCII text whose only controls are SGR sequences, tabs and line feeds, at the end
        of the last line, lines within the cut: the runs of each line taken as they come.
        False, having done nothing, for any other text."""
        parts = _SGR_SPLIT.split(text)
        if len(parts) == 1:
            return False
        shown = "".join(parts[::2])
        if "\t" in shown or not _is_plain(shown):
            return False
        recent, cut = self._recent, self.cut
        last = recent[-1]
        if type(last) is str:
            line, width = ([(last, None)] if last else []), len(last)
        elif type(last) is _Styled:
            line, width = list(last.parts), last.length
        else:
            return False  # edited: the general path knows its cells
        lengths = list(map(len, shown.split("\n")))
        if width + lengths[0] > cut or max(lengths) > cut:
            return False
        self._touch(self._row)
        pen = self._pen
        cache = _sgr_cache
        lines = []  # the lines finished here, the last one before them included
        for i, piece in enumerate(parts):
            if i & 1:
                key = (pen, piece)
                after = cache.get(key, cache)
                if after is cache:
                    after = apply_sgr(pen, piece)
                    if len(cache) < 4096:
                        cache[key] = after
                pen = after
                continue
            if not piece:
                continue
            if "\n" not in piece:
                line.append((piece, pen))
                width += len(piece)
                continue
            pieces = piece.split("\n")
            for k, chunk in enumerate(pieces):
                if k:
                    lines.append(_made(line, width))
                    line, width = [], 0
                if chunk:
                    line.append((chunk, pen))
                    width += len(chunk)
        if lines:
            recent[-1] = lines[0]
            recent.extend(islice(lines, 1, None))
            recent.append(_made(line, width))
        else:
            recent[-1] = _made(line, width)
        self._pen = pen
        self._row, self._col = self._bottom(), None
        return True

    def _general(self, text):
        position = 0
        for match in _CONTROL.finditer(text):
            start = match.start()
            if start > position:
                self._text(text[position:start])
            position = match.end()
            token = match.group()
            if len(token) == 1:
                if token == "\x1b":
                    rest = text[start:]
                    if len(rest) < _LONGEST_UNFINISHED and _UNFINISHED.match(rest):
                        self._unfinished = rest
                        return
                    continue  # an escape that starts nothing: dropped
                self._control(token)
            elif match.group(3) is not None:
                self._csi(match.group(1), match.group(2), match.group(3))
            elif token in ("\x1b7", "\x1b8"):
                self._save_or_restore(token == "\x1b7")
        if position < len(text):
            self._text(text[position:])

    def _text(self, text):
        """Printable text and line feeds, at the cursor."""
        for i, line in enumerate(text.split("\n")):
            if i:
                self._line_feed(True)
            if line:
                self._put(line)

    def _put(self, text):
        """Printable text without line feeds, at the cursor, in the current style."""
        row, col = self._row, self._col
        index = self._index(row)
        recent = self._recent
        line = recent[index]
        self._touch(row)
        if col is None and self._pen is None and type(line) is str:
            if len(line) + len(text) <= self.cut:
                recent[index] = line + text
                return
        if type(line) is not _Line:
            line = recent[index] = _edited(line)
        if col is None:
            col = line.length
        if not text[0].isascii() and char_width(text[0]) == 0 and col > 0:
            # Marks at the start join the character before the cursor.
            k = 0
            while k < len(text) and not text[k].isascii() and char_width(text[k]) == 0:
                k += 1
            line.join_mark(col, text[:k])
            text = text[k:]
            if not text:
                return
        end = line.write(col, text, self._pen, self.cut)
        self._col = None if end >= line.length else end

    def _line(self, row):
        """Line `row` as a _Line, to be edited."""
        index = self._index(row)
        line = self._recent[index]
        if type(line) is not _Line:
            line = self._recent[index] = _edited(line)
        return line

    def _column(self):
        """The cursor's column as a number."""
        if self._col is None:
            line = self._recent[self._index(self._row)]
            return text_width(line) if type(line) is str else line.length
        return self._col

    def _top(self):
        """The highest line the cursor can reach."""
        return max(self._first + len(self._old), self._bottom() - self.screen_lines + 1)

    def _line_feed(self, carriage_return):
        column = 0 if carriage_return else self._column()
        if self._row == self._bottom():
            self._recent.append("")
            self._touch(self._row + 1)
        self._row += 1
        self._col = None if column == 0 and self._row == self._bottom() else column

    def _control(self, ch):
        if ch == "\r":
            self._col = 0
        elif ch == "\b":
            self._col = max(0, self._column() - 1)
        elif ch == "\t":
            column = self._column()
            stop = column // TAB_WIDTH * TAB_WIDTH + TAB_WIDTH
            line = self._line(self._row)
            if column >= line.length:
                # At the end of the line the tab stays a tab, as the program wrote it.
                line.write(column, "\t", None, self.cut)
                self._touch(self._row)
                self._col = None
            else:
                self._col = stop
        elif ch in "\x0b\x0c":
            self._line_feed(False)
        # Every other control character (BEL, NUL, C1 ...) is consumed.

    def _save_or_restore(self, save):
        if save:
            self._saved = (self._row, self._column(), self._pen)
        elif self._saved is not None:
            row, self._col, self._pen = self._saved
            self._row = min(max(row, self._top()), self._bottom())

    def _csi(self, params, intermediates, final):
        if intermediates or params[:1] in ("<", "=", ">", "?"):
            return  # private modes and the like: nothing a log shows
        if final == "m":
            key = (self._pen, params)
            pen = _sgr_cache.get(key, _sgr_cache)
            if pen is _sgr_cache:
                pen = apply_sgr(self._pen, params)
                if len(_sgr_cache) < 4096:
                    _sgr_cache[key] = pen
            self._pen = pen
            return
        n = int(params.split(";")[0]) if params[:1].isdigit() else 0
        count = max(n, 1)
        if final in "AF":  # up; up to the line's start
            column = 0 if final == "F" else self._column()
            self._row = max(self._row - count, min(self._top(), self._row))
            self._col = column
        elif final in "BE":  # down; down to the line's start
            column = 0 if final == "E" else self._column()
            self._row = min(self._row + count, self._bottom())
            self._col = column
        elif final == "C":
            self._col = self._column() + count
        elif final == "D":
            self._col = max(0, self._column() - count)
        elif final in "G`":
            self._col = count - 1
        elif final == "K":
            column = self._column()
            line = self._line(self._row)
            self._touch(self._row)
            if n == 0:
                line.erase(column)
            elif n == 1:
                line.erase(0, column + 1)
            elif n == 2:
                line.erase(0)
            self._col = column
        elif final == "J" and n == 0:  # erase below: the rest of the line, the lines after
            column = self._column()
            self._line(self._row).erase(column)
            self._touch(self._row)
            for _ in range(self._bottom() - self._row):
                self._recent.pop()
            self._col = column
        elif final == "X":
            column = self._column()
            self._line(self._row).erase(column, column + count)
            self._touch(self._row)
        elif final == "s":
            self._save_or_restore(True)
        elif final == "u":
            self._save_or_restore(False)
        # Positions on a screen (H, f, d), scrolling regions, insertions: a log has no screen.

    def _touch(self, row):
        if self._start is None or row < self._start:
            self._start = row

    # Bounds.

    def _bound(self):
        """Trims the oldest lines beyond the line and character limits (never the cursor's);
        those the widget does not have as they are, or that are kept (keep_from), spill."""
        old, recent = self._old, self._recent
        excess = len(old) + len(recent) - (0 if recent[-1] else 1) - self.max_lines
        over = 0
        # A write adds at most its own characters: the exact count is needed only when the
        # last one plus what was fed since could be over the limit.
        if self.max_chars is not None and self._chars_at_most + self._fed > self.max_chars:
            self._chars_at_most = self._chars()
            over = self._chars_at_most - self.max_chars
        else:
            self._chars_at_most += self._fed
        self._fed = 0
        if excess <= 0 and over <= 0:
            return
        room = self._row - self._first  # lines above the cursor
        if old:
            count = min(max(excess, _reaching(old, over)), len(old), room)
            removed = sum(islice(old, count))
            self._old = old = _without_first(old, count)
            self._old_chars -= removed
            self._first += count
            room -= count
            excess -= count
            over -= removed + count
        if (excess > 0 or over > 0) and room > 0 and not old:
            count = min(max(excess, _reaching(map(len, recent), over)), room)
            keep = self._start if self._start is not None else self._bottom() + 1
            if self._keep_from is not None:
                keep = min(keep, self._keep_from)
            skip = max(0, keep - self._first)
            if skip < count:
                gone = islice(recent, skip, count)
                self._spilled.append("\n".join(map(self._plain_text, gone)) + "\n")
                self._keep_all = True
            self._recent = _without_first(recent, count)
            self._first += count
            if self._keep_all:
                self._keep_from = self._first
        if self.max_chars is not None:
            self._chars_at_most = self._chars()
        if self._start is not None and self._start < self._first:
            self._start = self._first
        if self._keep_from is not None and self._keep_from < self._first:
            self._keep_from = self._first

    def _chars(self):
        """The characters of the lines held, newlines included, markers left aside."""
        recent = self._recent
        return self._old_chars + len(self._old) + sum(map(len, recent)) + len(recent) - 1

    def _plain_text(self, line):
        if type(line) is str:
            return line
        if type(line) is _Styled:
            return line.text()
        text = line.text()
        if line.length > len(line.cells):
            text += self.marker(line.length - len(line.cells))
        return text

    def _line_runs(self, line):
        if type(line) is str:
            return [(line, None)]
        if type(line) is _Styled:
            return line.runs()
        runs = line.runs()
        if line.length > len(line.cells):
            runs.append((self.marker(line.length - len(line.cells)), None))
        return runs

    # Edits out.

    def take(self):
        """The widget's edit since the last one, or None when there is none."""
        self._bound()
        first, (widget_first, widget_end) = self._first, self._widget
        start = self._start
        if start is None and first == widget_first:
            return None
        # Not before: the lines of the last batch may have been kept meanwhile (keep_from).
        self._freeze(widget_end - 1 if start is None else min(start, widget_end - 1))
        first = self._first
        replace = first >= widget_end
        if replace:
            start, trim = first, 0
        else:
            trim = first - widget_first
            if start is None:
                start = self._bottom() + 1
            # A new line joins the one before it, so that one is written again.
            start = max(first, min(start, widget_end - 1))
        runs = self._runs_from(start)
        self._widget = (first, self._bottom() + 1)
        self._shown_last = self._plain_text(self._recent[-1])
        self._start = None
        return Batch(replace, trim, start - first, runs, first)

    def _runs_from(self, start):
        index = self._index(start)
        try:
            text = "\n".join(islice(self._recent, index, None))
            return [(text, None)] if text else []
        except TypeError:
            pass  # styled or edited lines among them
        runs, plain = [], []
        for line in islice(self._recent, index, None):
            if type(line) is str:
                plain.append(line)
                continue
            if plain:
                runs.append(("\n".join(plain) + "\n", None))
                plain = []
            runs.extend(self._line_runs(line))
            runs.append(("\n", None))
        if plain:
            runs.append(("\n".join(plain), None))
        elif runs:
            runs.pop()  # the newline after the last line
        merged = []
        for text, style in runs:
            if not text:
                continue
            if merged and merged[-1][1] == style:
                merged[-1] = (merged[-1][0] + text, style)
            else:
                merged.append((text, style))
        return merged

    def _freeze(self, before):
        """Lines before `before` that no edit can reach any more keep only their length."""
        last = min(self._bottom() - self.screen_lines, self._row - 1, before - 1)
        if self._keep_from is not None:
            last = min(last, self._keep_from - 1)
        count = last - (self._first + len(self._old)) + 1
        if count > 0:
            recent = self._recent
            lengths = list(map(len, islice(recent, count)))
            self._old.extend(lengths)
            self._old_chars += sum(lengths)
            self._recent = _without_first(recent, count)

    def spilled(self):
        """The lines trimmed before the widget had them as they were, or while kept (see
        keep_from), each with its newline, in order; they are forgotten here."""
        text = "".join(self._spilled)
        self._spilled.clear()
        return text

    def keep_from(self, row):
        """Lines from `row` on keep their text until they are trimmed, which spills them, and
        `unshown` gives them; None: only the lines an edit can still reach. While lines are
        spilling, every line held is kept, whatever `row` says."""
        if not self._keep_all:
            self._keep_from = None if row is None else max(row, self._first)

    def settle(self, row):
        """The flood is over (everything written is drawn): lines stop spilling as a whole,
        and lines from `row` on are kept, as keep_from."""
        self._keep_all = False
        self.keep_from(row)

    def unshown(self):
        """The text, without styles, of the lines kept (see keep_from) and of those changed
        since the last batch, to the end: what the widget will not show after all."""
        row = self._start
        if self._keep_from is not None:
            row = self._keep_from if row is None else min(row, self._keep_from)
        if row is None:
            return ""
        index = max(0, self._index(row))
        return "\n".join(map(self._plain_text, islice(self._recent, index, None)))

    def adopt(self, lines, chars, last_line):
        """The widget was changed behind our back (emptied, say): it now holds `lines` lines
        and `chars` characters, the last line being `last_line`. What it showed is forgotten;
        what it has not had yet carries on from its new end."""
        widget_first, widget_end = self._widget
        if self._first >= widget_end:
            # The lines it had are all trimmed already: the next batch replaces them anyway.
            self._widget = (self._first - lines, self._first)
            self._keep_from, self._keep_all = None, False
            return
        shown = widget_end - 1  # the widget's last line after the last batch
        recent_first = self._first + len(self._old)
        row, column = self._row, self._col
        carried = None  # the shown last line, if changed since: what it got since
        if self._start is not None and self._start <= shown and shown >= recent_first:
            carried = self._recent[shown - recent_first]
            if type(carried) is _Styled:
                carried = carried.edited()
        if carried is not None and self._plain_text(carried).startswith(self._shown_last):
            # Only added to since: what it showed goes, what it got stays.
            if type(carried) is str:
                dropped = text_width(carried[: len(self._shown_last)])
                carried = carried[len(self._shown_last) :]
            else:
                dropped = carried.drop_chars(len(self._shown_last))
            if row == shown and column is not None:
                column = max(0, column - dropped)
        begin = max(widget_end, recent_first)
        newer = list(islice(self._recent, max(0, begin - recent_first), None))
        if carried is None or (type(carried) is str and len(last_line) + len(carried) <= self.cut):
            merged = last_line + (carried or "")
        else:
            merged = _Line(last_line)
            base = merged.length
            if type(carried) is str:
                carried = _Line(carried)
            merged.cells.extend(carried.cells)
            merged.styles.extend(carried.styles)
            merged.length = base + carried.length
        width = text_width(last_line)
        bottom = self._first + lines - 1
        # Their lengths are not known one by one: the widget's characters shared out.
        each = max(0, chars - len(last_line) - lines + 1) // max(1, lines - 1)
        self._old = deque([each] * (lines - 1))
        self._old_chars = sum(self._old)
        self._recent = deque([merged, *newer])
        self._chars_at_most = self._chars()
        self._widget = (self._first, bottom + 1)
        self._shown_last = last_line
        self._start = bottom if (carried or newer) else None
        self._keep_from, self._keep_all = None, False
        self._saved = None
        if row >= begin:
            self._row = bottom + 1 + row - begin
            self._col = column
        elif row == shown and carried is not None:
            self._row = bottom
            self._col = None if column is None else width + column
        else:
            self._row = bottom
            self._col = None if column is None or column >= width else column
        if (
            self._col is not None
            and self._row == self._bottom()
            and self._col >= self._column_end()
        ):
            self._col = None

    def _column_end(self):
        line = self._recent[self._index(self._row)]
        return text_width(line) if type(line) is str else line.length


def _reaching(lengths, over):
    """How many of the first lines, of these lengths (newlines aside), make up `over` chars."""
    if over <= 0:
        return 0
    count = 0
    for length in lengths:
        count += 1
        over -= length + 1
        if over <= 0:
            break
    return count


def _without_first(lines, count):
    """The deque without its first `count` items: the same one, or a new one when that is
    quicker."""
    if count > 256:
        return deque(islice(lines, count, None))
    for _ in range(count):
        lines.popleft()
    return lines
