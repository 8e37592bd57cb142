"""Seeded fuzz of the terminal model against pyte, a terminal emulator written apart from it.

Random mixes of text and of the sequences the model knows, split into random writes, go to the
model (with a batch after each write, and with one after them all) and to a pyte screen; each
line of the widget must show what that line of the screen shows: the same text, trailing blanks
aside, the same style in every cell with a character, and for a blank cell what shows of it
(its background and underline). A second stream of hostile text (any code point, lone
surrogates, controls, huge parameters, broken and unterminated sequences) must never make the
model raise or hang, and every batch it hands out must be one that Tk can apply.

LOG_MANAGER_FUZZ_SEED replays a run (its seed is written to stderr once per run);
LOG_MANAGER_FUZZ_CASES sets the number of cases of each stream (default 3,000; 800 under the
sanitizers, 1,000 on a debug interpreter). A failure lists the first cases, each shrunk to the
fewest tokens that still fail.
"""

import faulthandler
import os
import random
import re
import string
import sys
import unicodedata
import unittest

import pyte  # a test dependency (requirements-dev.txt); without it the run must fail
from wcwidth import wcwidth

from log_terminal import PALETTE, Terminal
from support import FUZZ_SEED_VARIABLE, PATIENCE, UNDER_SANITIZER, fuzz_seed
from test_terminal_model import Widget, shown

SEED_VARIABLE = FUZZ_SEED_VARIABLE
CASES_VARIABLE = "LOG_MANAGER_FUZZ_CASES"
SHOWN_FAILURES = 8


SEED = fuzz_seed()
# Python under the sanitizer runtime is some fifteen times slower; a debug interpreter's leak
# hunt runs every test seven times.
DEFAULT_CASES = 800 if UNDER_SANITIZER else 1000 if hasattr(sys, "gettotalrefcount") else 3000
CASES = int(os.environ.get(CASES_VARIABLE) or DEFAULT_CASES)


def setUpModule():
    sys.stderr.write(
        f"test_terminal_fuzz: seed {SEED} ({SEED_VARIABLE}={SEED} replays this run), "
        f"{CASES} cases of each stream\n"
    )
    sys.stderr.flush()


# ---------------------------------------------------------------------------------------
# What a scrollback shows differently from a fixed screen stays out of the compared mix:
# absolute positions (CSI H, d), scrolling regions and erasing the display have no meaning
# in a log; the cursor cannot go up past the newest SCREEN_LINES lines (a case has fewer);
# the screen never wraps, the model never cuts a line (no line gets near either); and cursor
# down stops at the newest line, where a screen taller than the output goes on into rows not
# yet written (pyte is given the moves a screen filled to that line would make). A combining
# mark comes right after its character: what one joins at a line's start or after a cursor
# move is each terminal's own.
# Behaviours the model decides where terminals differ stay out as well: an unterminated OSC or
# DCS string (it ends at the next line feed), and cursor forward or to a column past the last
# shown column of a line (it stops there): every string is terminated, every move stays short.

LIMIT = 150  # the columns a case uses: far from the screen's edge and from the model's cut
COLUMNS = 200
ROWS = 120  # the lines a case makes at most: fewer than the model's SCREEN_LINES
CUT = 1000
MAX_LINES = 10_000
TAB = 8

ASCII = string.ascii_letters + string.digits + " .,:;-_=+/()[]{}<>!?#%&*'\"@$^|~`"
ACCENTED = "àáâãäåæçèéêëìíîïñòóôõöøùúûüýÿßÀÉÑÖÜŒœŠšŽžŁłĆćŃńŚśŹźŻż"
WIDE = "中文日本語字漢한글ＡＢ、。"  # two columns each, for the model and for wcwidth alike
MARKS = "\u0300\u0301\u0302\u0303\u0308\u0323\u0327"
SIMPLE_SGR = (0, 1, 3, 4, 7, *range(22, 28), *range(30, 38), 39, *range(40, 48), 49)
SIMPLE_SGR += (*range(90, 98), *range(100, 108))

# pyte's colour names (with its misspelt bright magenta background), else "rrggbb"
_NAMES = ("black", "red", "green", "brown", "blue", "magenta", "cyan", "white")
PYTE_COLOURS = {"default": None, "bfightmagenta": PALETTE[13]}
PYTE_COLOURS.update((name, PALETTE[i]) for i, name in enumerate(_NAMES))
PYTE_COLOURS.update(("bright" + name, PALETTE[8 + i]) for i, name in enumerate(_NAMES))
PLAIN = (None, None, False, False, False, False)


def _word(rng, pool, longest=8):
    return "".join(rng.choice(pool) for _ in range(rng.randint(1, longest)))


def _count(rng):
    return rng.choice([None, None, 0, 1, rng.randint(2, 12), rng.randint(13, 60)])


def _sgr_field(rng):
    r = rng.random()
    if r < 0.05:
        return ("empty",)
    if r < 0.55:
        return ("code", rng.choice(SIMPLE_SGR))
    target, colon = rng.choice((38, 48)), rng.random() < 0.4
    if rng.random() < 0.5:
        n = rng.choice([rng.randrange(256), rng.randrange(232, 256), rng.randrange(16)])
        return ("256", target, n, colon)
    return ("rgb", target, tuple(rng.randrange(256) for _ in range(3)), colon)


# Abstract tokens: each becomes the model's text and pyte's (see `_forms`) only when fed, as
# some depend on where the cursor is; shrinking a failure drops tokens and feeds again.
TOKENS = [
    (30, lambda rng: ("text", _word(rng, ASCII))),
    (8, lambda rng: ("text", _word(rng, ACCENTED + ASCII))),
    (8, lambda rng: ("text", _word(rng, WIDE, 5))),
    (
        5,
        lambda rng: (
            "text",
            rng.choice(string.ascii_letters + ACCENTED + WIDE) + _word(rng, MARKS, 2),
        ),
    ),
    (6, lambda rng: ("cr",)),
    (10, lambda rng: ("lf",)),
    (4, lambda rng: ("bs", rng.randint(1, 3))),
    (4, lambda rng: ("tab",)),
    (14, lambda rng: ("csi", rng.choice("ABCDEFG"), _count(rng))),
    (3, lambda rng: ("csi", "K", rng.choice([None, 0, 1, 2]))),
    (2, lambda rng: ("csi", "X", rng.choice([None, 0, 1, rng.randint(2, 20)]))),
    (12, lambda rng: ("sgr", tuple(_sgr_field(rng) for _ in range(rng.randint(1, 3))))),
    (2, lambda rng: ("save", rng.choice(("esc", "csi")))),
    (2, lambda rng: ("restore", rng.choice(("esc", "csi")))),
    (
        2,
        lambda rng: (
            "osc",
            rng.choice(["0;", "1;", "2;", "8;;http://example.com/"]) + _word(rng, ASCII),
            rng.choice(["\x07", "\x1b\\"]),
        ),
    ),
]
_WEIGHTS = [weight for weight, _ in TOKENS]


def random_case(rng):
    """[(token, cuts)]: the tokens, each with where a write ends within its text (a fraction
    of its length) or none."""
    makers = rng.choices([make for _, make in TOKENS], _WEIGHTS, k=rng.randint(1, 60))
    rate = rng.choice([0, 0, 0.05, 0.2, 0.6])
    return [(make(rng), (rng.random(),) if rng.random() < rate else ()) for make in makers]


def _width(text):
    return sum(max(0, wcwidth(ch)) for ch in text)


def _sgr_forms(fields):
    ours, theirs = [], []
    for field in fields:
        if field[0] == "empty":
            ours.append("")
            theirs.append("")
        elif field[0] == "code":
            ours.append(str(field[1]))
            theirs.append(str(field[1]))
        elif field[0] == "256":
            _, target, n, colon = field
            ours.append(f"{target}:5:{n}" if colon else f"{target};5;{n}")
            if n < 16:
                # The 16 colours of the palette: pyte's own table has xterm's values for them
                base = (30 if n < 8 else 90) + (10 if target == 48 else 0)
                theirs.append(str(base + n % 8))
            else:
                theirs.append(f"{target};5;{n}")
        else:
            _, target, (r, g, b), colon = field
            ours.append(f"{target}:2::{r}:{g}:{b}" if colon else f"{target};2;{r};{g};{b}")
            theirs.append(f"{target};2;{r};{g};{b}")  # pyte knows no colon forms
    return f"\x1b[{';'.join(ours)}m", f"\x1b[{';'.join(theirs)}m"


class _Screen(pyte.Screen):
    """pyte's screen, erasing as terminals do: to blanks in the current background colour,
    where pyte gives them every attribute of the cursor (underline and reverse too); and as a
    scrollback can, only as far as the line was written, since a line of a log has no right
    edge to paint to."""

    def __init__(self, columns, lines):
        super().__init__(columns, lines)
        self.written = {}  # row: the columns written on it

    def _wrote(self):
        y = self.cursor.y
        self.written[y] = max(self.written.get(y, 0), self.cursor.x)

    def draw(self, data):
        super().draw(data)
        self._wrote()

    def tab(self):
        # A tab from the end of a line stays in it, as written; one from within only moves
        at_end = self.cursor.x >= self.written.get(self.cursor.y, 0)
        super().tab()
        if at_end:
            self._wrote()

    def _erase(self, erase, *args):
        attrs, row = self.cursor.attrs, self.buffer[self.cursor.y]
        self.cursor.attrs = self.default_char._replace(bg=attrs.bg)
        try:
            erase(*args)
        finally:
            self.cursor.attrs = attrs
        end = self.written.get(self.cursor.y, 0)
        for x in [x for x in row if x >= end]:
            del row[x]

    def erase_in_line(self, how=0, private=False):
        self._erase(super().erase_in_line, how, private)

    def erase_characters(self, count=None):
        self._erase(super().erase_characters, count)


class _Fed:
    """pyte's side of a case being fed: its screen, the newest line, an unrestored save."""

    def __init__(self):
        self.screen = _Screen(COLUMNS, ROWS)
        self.stream = pyte.Stream(self.screen)
        self.bottom = 0
        self.saved = False


def _forms(token, fed):
    """(the model's text, pyte's) for `token` where the cursor is now, or None to leave it
    out of this case."""
    kind, cursor = token[0], fed.screen.cursor
    x, y = cursor.x, cursor.y
    if kind == "text":
        return None if x + _width(token[1]) > LIMIT else (token[1], token[1])
    if kind == "cr":
        return "\r", "\r"
    if kind == "lf":
        if y == fed.bottom == ROWS - 1:
            return None
        # The model's line feed also returns, as a terminal's output processing makes it
        return "\n", "\r\n"
    if kind == "bs":
        return "\b" * token[1], "\b" * token[1]
    if kind == "tab":
        return None if x + TAB > LIMIT else ("\t", "\t")
    if kind == "sgr":
        return _sgr_forms(token[1])
    if kind == "save":
        fed.saved = True
        # pyte knows no CSI s and u, and keeps a stack of saves where terminals keep one:
        # a restore comes only after a save that no restore took yet.
        return ("\x1b7" if token[1] == "esc" else "\x1b[s"), "\x1b7"
    if kind == "restore":
        if not fed.saved:
            return None  # a terminal has nowhere to go back to
        fed.saved = False
        return ("\x1b8" if token[1] == "esc" else "\x1b[u"), "\x1b8"
    if kind == "osc":
        return f"\x1b]{token[1]}{token[2]}", f"\x1b]{token[1]}{token[2]}"
    _, final, n = token
    param = "" if n is None else str(n)
    count = max(n or 0, 1)
    if final == "C":
        if x >= LIMIT:
            return None
        param = param if count <= LIMIT - x else str(LIMIT - x)
    elif final == "G" and count > LIMIT + 1:
        param = str(LIMIT + 1)
    elif final in "BE":
        step = min(count, fed.bottom - y)
        theirs = f"\x1b[{step}{final}" if step else ("\r" if final == "E" else "")
        return f"\x1b[{param}{final}", theirs
    return f"\x1b[{param}{final}", f"\x1b[{param}{final}"


def feed_pyte(case):
    """(the model's writes, pyte's screen after the case, its newest line)."""
    fed, writes, write = _Fed(), [], ""
    for token, cuts in case:
        forms = _forms(token, fed)
        if forms is None:
            continue
        ours = forms[0]
        for cut in (int(f * len(ours)) for f in cuts):
            if write + ours[:cut]:
                writes.append(write + ours[:cut])
            write, ours = "", ours[cut:]
        write += ours
        fed.stream.feed(forms[1])
        fed.bottom = max(fed.bottom, fed.screen.cursor.y)
    return [*writes, write], fed.screen, fed.bottom


# ---------------------------------------------------------------------------------------
# Lines as cells: [(text, look)], one per column, "" for the right half of a wide character.


def _pyte_look(char):
    fg = PYTE_COLOURS.get(char.fg, "#" + char.fg)
    bg = PYTE_COLOURS.get(char.bg, "#" + char.bg)
    return (fg, bg, char.bold, char.italics, char.underscore, char.reverse)


def _right_half(data):
    return all(map(unicodedata.combining, data))  # "" or the marks pyte put there


def screen_lines(screen, bottom):
    lines = []
    for y in range(bottom + 1):
        row = screen.buffer.get(y, {})
        end = min(max(row, default=-1) + 1, LIMIT)
        cells = [row.get(x, screen.default_char) for x in range(end)]
        cells = [(c.data, _pyte_look(c)) for c in cells]
        # pyte keeps a mark written after a wide character in the character's right half, and
        # the halves of one written over; terminals draw the mark on the character, and a
        # blank for each half left of a wide character.
        fixed, x = [], 0
        while x < len(cells):
            data, look = cells[x]
            if data and wcwidth(data[0]) == 2:
                if x + 1 < len(cells) and _right_half(cells[x + 1][0]):
                    fixed += [(data + cells[x + 1][0], look), ("", cells[x + 1][1])]
                    x += 2
                    continue
                data = " "
            elif _right_half(data):
                data = " "
            fixed.append((data, look))
            x += 1
        lines.append(fixed)
    return lines


def widget_lines(widget):
    lines, cells = [], []
    for ch, style in widget.chars:
        look = PLAIN if style is None else tuple(style)
        if ch == "\n":
            lines.append(cells)
            cells = []
        elif ch == "\t":
            cells.extend([(" ", look)] * (TAB - len(cells) % TAB))
        elif wcwidth(ch) == 0 and cells:
            k = len(cells) - 1  # a mark goes with the character before it
            while k > 0 and cells[k][0] == "":
                k -= 1
            cells[k] = (cells[k][0] + ch, cells[k][1])
        else:
            cells.append((ch, look))
            if wcwidth(ch) == 2:
                cells.append(("", look))
    lines.append(cells)
    return lines


def _shows(cells):
    """What the cells look like: a blank shows its background (the foreground when reversed)
    and its underline, anything else every attribute."""
    for text, (fg, bg, bold, italic, underline, reverse) in cells:
        if text == "":
            yield None
        elif text == " ":
            yield ("blank", fg if reverse else bg, reverse, underline)
        else:
            yield (fg, bg, bold, italic, underline, reverse)


def difference(ours, theirs):
    """How the widget's lines differ from the screen's, or None."""
    for row in range(max(len(ours), len(theirs))):
        a = ours[row] if row < len(ours) else []
        b = theirs[row] if row < len(theirs) else []
        while a and a[-1][0] == " ":
            a = a[:-1]
        while b and b[-1][0] == " ":
            b = b[:-1]
        a_text = unicodedata.normalize("NFC", "".join(text for text, _ in a))
        b_text = unicodedata.normalize("NFC", "".join(text for text, _ in b))
        if a_text != b_text:
            return f"line {row}: the model shows {a_text!r}, a terminal {b_text!r}"
        for column, (look, other) in enumerate(zip(_shows(a), _shows(b))):
            if look != other:
                return (
                    f"line {row} {b_text!r}, column {column} ({b[column][0]!r}): "
                    f"the model shows {look}, a terminal {other}"
                )
    return None


def check(case):
    """How the model differs from the screen for this case, or None."""
    writes, screen, bottom = feed_pyte(case)
    theirs = screen_lines(screen, bottom)
    for batched in (False, True):
        widget, _, _ = shown(writes, batched=batched, max_lines=MAX_LINES, cut=CUT)
        found = difference(widget_lines(widget), theirs)
        if found:
            return ("one batch: " if batched else "a batch per write: ") + found
    return None


def shrunk(items, fails):
    """The shortest list found by dropping items of `items` for which `fails` still holds."""
    size = max(1, len(items) // 2)
    while True:
        start, changed = 0, False
        while start < len(items):
            fewer = items[:start] + items[start + size :]
            if fewer != items and fails(fewer):
                items, changed = fewer, True
            else:
                start += size
        if size == 1 and not changed:
            return items
        size = max(1, size // 2) if not changed else size


def _simpler(item):
    """Smaller forms of a token and its cuts, to shrink a failing case with."""
    token, cuts = item
    smaller = []
    if token[0] == "text" and len(token[1]) > 1:
        smaller = [("text", token[1][:1]), ("text", token[1][: len(token[1]) // 2])]
    elif token[0] == "sgr" and len(token[1]) > 1:
        smaller = [("sgr", (field,)) for field in token[1]]
    elif token[0] == "csi" and token[2] is not None:
        smaller = [(*token[:2], None)]
    return [(token, ())] * bool(cuts) + [(other, cuts) for other in smaller]


def shrunk_case(case):
    """`case` with as many tokens dropped, and the rest made as small, as the failure allows."""

    def fails(case):
        return check(case) is not None

    while True:
        case = shrunk(case, fails)
        candidates = (
            [*case[:i], smaller, *case[i + 1 :]]
            for i, item in enumerate(case)
            for smaller in _simpler(item)
        )
        case, before = next(filter(fails, candidates), None), case
        if case is None:
            return before


def _short(text):
    return re.sub(r"(.)\1{15,}", lambda m: f"{m.group(1)}…(×{len(m.group())})", repr(text))


class TerminalFuzz(unittest.TestCase):
    def assertNoFailures(self, failures, what):
        if failures:
            shown_ = "\n  ".join(failures[:SHOWN_FAILURES])
            self.fail(
                f"{len(failures)} of {CASES} {what} failed ({SEED_VARIABLE}={SEED}); "
                f"the first ones, shrunk:\n  {shown_}"
            )

    def test_the_widget_shows_what_a_terminal_shows(self):
        rng = random.Random(f"{SEED}:compared")
        failures = []
        for number in range(CASES):
            case = random_case(rng)
            if check(case) is None:
                continue
            if len(failures) < SHOWN_FAILURES:
                case = shrunk_case(case)
                failures.append(f"case {number}: writes {feed_pyte(case)[0]!r}: {check(case)}")
            else:
                failures.append(f"case {number}")
        self.assertNoFailures(failures, "mixes of text and sequences")

    def test_hostile_text_never_breaks_the_model_or_its_batches(self):
        rng = random.Random(f"{SEED}:hostile")
        failures = []
        for number in range(CASES):
            options = (
                rng.randint(1, 40),
                rng.randint(1, 80),
                rng.choice([None, rng.randint(1, 400)]),
            )
            rate = rng.choice([0, 0.1, 0.5, 1])
            pieces = [hostile_piece(rng, rate) for _ in range(rng.randint(1, 30))]
            if hostile_problem(pieces, options) is None:
                continue
            if len(failures) < SHOWN_FAILURES:
                pieces = shrunk(pieces, lambda p: hostile_problem(p, options) is not None)
                writes = [write for write, _ in hostile_writes(pieces)]
                found = hostile_problem(pieces, options)
                failures.append(
                    f"case {number}: Terminal{options}, writes {_short(writes)}: {found}"
                )
            else:
                failures.append(f"case {number}")
        self.assertNoFailures(failures, "hostile streams")


# ---------------------------------------------------------------------------------------
# The hostile stream.


def _bytes(rng):
    return "".join(chr(rng.randrange(256)) for _ in range(rng.randint(1, 8)))


def _any_code_points(rng):
    return "".join(chr(rng.randrange(0x110000)) for _ in range(rng.randint(1, 8)))


def _surrogates(rng):
    return "".join(chr(rng.randrange(0xD800, 0xE000)) for _ in range(rng.randint(1, 3)))


def _control(rng):
    return chr(rng.choice([*range(0x20), 0x7F, *range(0x80, 0xA0)]))


def _huge(rng):
    return rng.choice("123456789") * rng.randint(1000, 6000)


def _parameter(rng):
    return rng.choice(
        [
            lambda: str(rng.randrange(10 ** rng.randint(1, 12))),
            lambda: _huge(rng),
            lambda: rng.choice(";:?<=>"),
            lambda: rng.choice(["38", "48", "5", "2", "38:2::", "48:5:", "::"]),
            lambda: rng.choice("\x18\x1a\x07\n\r\b\x1b"),
            lambda: "",
        ]
    )()


def _csi(rng):
    params = "".join(_parameter(rng) for _ in range(rng.randint(0, 6)))
    intermediates = "".join(rng.choice(" !\"#$%&'()*+,-./") for _ in range(rng.choice([0, 0, 1])))
    final = rng.choice([chr(rng.randrange(0x40, 0x7F)), rng.choice("ABCDEFGJKXmsu"), "", "m"])
    return rng.choice(["\x1b[", "\x9b"]) + params + intermediates + final


def _string(rng):
    opener = rng.choice(["\x1b]", "\x1bP", "\x1bX", "\x1b^", "\x1b_", "\x9d", "\x90"])
    body = "".join(
        rng.choice([_word(rng, ASCII), _control(rng), "\n", _any_code_points(rng), "\x1b"])
        for _ in range(rng.randint(0, 4))
    )
    return opener + body + rng.choice(["\x07", "\x1b\\", "\x9c", "", "", "\n", "\x18"])


def _escape(rng):
    return "\x1b" + rng.choice([chr(rng.randrange(0x20, 0x7F)), _control(rng), "", "7", "8"])


def _plain(rng):
    return rng.choice(
        [_word(rng, ASCII), _word(rng, WIDE), _word(rng, MARKS), "\n", "\r", "\t", "\r\n"]
    )


HOSTILE = [_bytes, _any_code_points, _surrogates, _control, _huge, _csi, _csi, _string]
HOSTILE += [_escape, _plain]
_TK_COLOUR = re.compile(r"#[0-9a-fA-F]{6}")
# What Tcl cannot hold or the widget would show as a box: a lone surrogate, a control other
# than the line feed and the tab.
_NOT_SHOWN = re.compile(r"[\ud800-\udfff\x00-\x08\x0b-\x1f\x7f-\x9f]")


def batch_problem(batch, lines):
    """What makes `batch` one the widget cannot apply as it is, or None; `lines` is the
    number of lines the widget holds."""
    if not isinstance(batch.replace, bool):
        return f"replace {batch.replace!r}"
    after = 1 if batch.replace else lines - batch.trim
    if not batch.replace and not (isinstance(batch.trim, int) and 0 <= batch.trim < lines):
        return f"trim {batch.trim!r} of {lines} lines"
    if not (isinstance(batch.row, int) and 0 <= batch.row < after):
        return f"row {batch.row!r} of {after} lines"
    for run in batch.runs:
        if not (isinstance(run, tuple) and len(run) == 2):
            return f"run {run!r}"
        text, style = run
        if not isinstance(text, str) or not text or _NOT_SHOWN.search(text):
            return f"run text {text!r}"
        if style is None:
            continue
        if not (isinstance(style, tuple) and len(style) == 6) or tuple(style) == PLAIN:
            return f"style {style!r}"
        if any(
            c is not None and not (isinstance(c, str) and _TK_COLOUR.fullmatch(c))
            for c in style[:2]
        ):
            return f"colour in {style!r}"
        if not all(isinstance(flag, bool) for flag in style[2:]):
            return f"flags in {style!r}"
    return None


def hostile_piece(rng, rate):
    """(text, where a write ends within it if one does, whether a batch follows that write)"""
    return rng.choice(HOSTILE)(rng), (rng.random(),) * (rng.random() < rate), rng.random() < 0.5


def hostile_writes(pieces):
    """[(write, whether a batch is taken after it)] of the pieces."""
    writes, write = [], ""
    for text, cuts, take in pieces:
        for cut in (int(f * len(text)) for f in cuts):
            writes.append((write + text[:cut], take))
            write, text = "", text[cut:]
        write += text
    return [*writes, (write, False)]


def hostile_problem(pieces, options):
    """What went wrong feeding these pieces to the model, or None."""
    model, widget = Terminal(*options), Widget()
    # A case takes milliseconds: one still running after PATIENCE has hung.
    faulthandler.dump_traceback_later(PATIENCE, exit=True)
    try:
        for text, take in hostile_writes(pieces):
            model.feed(text)
            batch = model.take() if take else None
            if batch is not None:
                found = batch_problem(batch, widget.text().count("\n") + 1)
                if found:
                    return "a batch with " + found
                widget.apply(batch)
        batch = model.take()
        if batch is not None:
            found = batch_problem(batch, widget.text().count("\n") + 1)
            if found:
                return "the last batch with " + found
    except Exception as e:  # noqa: BLE001 -- any exception is the failure being looked for
        return f"{type(e).__name__}: {str(e)[:200]}"
    finally:
        faulthandler.cancel_dump_traceback_later()
    return None


if __name__ == "__main__":
    unittest.main()
