"""The terminal model: what the log widget ends up showing for what programs write.

Each case feeds writes and applies every batch to `Widget`, a stand-in for the text widget
that does what Tk's delete and insert do; the expected texts are what a terminal shows for
the same writes. Every case runs twice: with a batch after each write (the Tk thread keeping
up) and with one batch after all of them (the Tk thread busy), which must show the same.
"""

import unittest

from log_terminal import PALETTE, Style, Terminal, char_width, colour_256, text_width


class Widget:
    """The text widget's characters, each with its style, edited as the batches say."""

    def __init__(self):
        self.chars = []  # [(character, style)]

    def apply(self, batch):
        chars = self.chars
        if batch.replace:
            chars.clear()
        elif batch.trim:
            del chars[: self._line_start(batch.trim)]
        del chars[self._line_start(batch.row) :]
        for text, style in batch.runs:
            chars.extend((ch, style) for ch in text)

    def _line_start(self, row):
        """The index of the first character of line `row` (or the end)."""
        if row == 0:
            return 0
        seen = 0
        for i, (ch, _) in enumerate(self.chars):
            if ch == "\n":
                seen += 1
                if seen == row:
                    return i + 1
        return len(self.chars)

    def text(self):
        return "".join(ch for ch, _ in self.chars)

    def runs(self):
        runs = []
        for ch, style in self.chars:
            if runs and runs[-1][1] == style:
                runs[-1][0] += ch
            else:
                runs.append([ch, style])
        return [tuple(run) for run in runs]


def shown(writes, *, batched, max_lines=100, cut=20, max_chars=None, terminal=None):
    """(widget, terminal model, what spilled) after `writes`."""
    model = terminal or Terminal(max_lines, cut, max_chars)
    widget, spilled = Widget(), []
    for text in writes:
        model.feed(text)
        if not batched:
            batch = model.take()
            if batch:
                widget.apply(batch)
            spilled.append(model.spilled())
    batch = model.take()
    if batch:
        widget.apply(batch)
    spilled.append(model.spilled())
    return widget, model, "".join(spilled)


def style(fg=None, bg=None, bold=False, italic=False, underline=False, reverse=False):
    return Style((fg, bg, bold, italic, underline, reverse))


def marker(count):
    return f" [… {count} caracteres a mais, não mostrados]"


class TerminalCase(unittest.TestCase):
    def assert_shows(self, cases, **options):
        for name, writes, expected in cases:
            for batched in (False, True):
                with self.subTest(name, batched=batched):
                    widget, _, _ = shown(writes, batched=batched, **options)
                    self.assertEqual(widget.text(), expected)


class ControlCharacterTests(TerminalCase):
    def test_carriage_return_backspace_and_tabs(self):
        self.assert_shows(
            [
                ("progress in one write", ["10%\r20%\r100%\n"], "100%\n"),
                ("progress across writes", ["Step 1", "\rStep 2", "\rDone  \n"], "Done  \n"),
                ("a shorter text covers only its width", ["long line\rshort"], "shortline"),
                ("return before the newline", ["a\r\n", "b\r\n"], "a\nb\n"),
                ("only the current line", ["keep\nold\rnew\n"], "keep\nnew\n"),
                ("the cursor stays after what it wrote", ["abcdef\rXY", "Z\n"], "XYZdef\n"),
                ("after abc CR xy CR z the cursor is after z", ["abc\rxy\rz", "Q"], "zQc"),
                (
                    "thousands of updates stay one line",
                    ["".join(f"\r{i:5}/10000" for i in range(10001)) + "\n"],
                    "10000/10000\n",
                ),
                ("backspace goes back one column", ["abc\bd"], "abd"),
                ("backspace stops at the line's start", ["ab\b\b\bc"], "cb"),
                ("backspaces across writes", ["abc", "\b\b", "XY\n"], "aXY\n"),
                ("a tab stays a tab at the end of a line", ["ação\t日本\n"], "ação\t日本\n"),
                ("a tab moves to the next multiple of 8", ["a\tb\rX"], "X\tb"),
                ("tab from column 10 to 16", ["1234567890\tX\r\x1b[18GY"], "1234567890\tXY"),
                ("a tab over text only moves", ["abcdefghijk\r\tX"], "abcdefghXjk"),
                ("a character written over a tab", ["a\tb\r\x1b[3GX"], "a X     b"),
                ("bell and other controls are not shown", ["a\x07b\x00c\x7fd\x85e\n"], "abcde\n"),
                ("vertical tab goes down, same column", ["ab\x0bc"], "ab\n  c"),
            ]
        )

    def test_display_width_counts_columns_not_code_points(self):
        self.assert_shows(
            [
                ("wide characters take two columns", ["中文字\rab"], "ab文字"),
                ("writing over half a wide character blanks it", ["中文\rx"], "x 文"),
                ("a wide character's right half", ["a中b\r\x1b[3Gx"], "a xb"),
                ("a combining mark takes none", ["e\u0301x\rY"], "Yx"),
                (
                    "a mark in its own write joins the character",
                    ["cafe", "\u0301!\rC"],
                    "Cafe\u0301!",
                ),
                ("marks after a wide character", ["中\u0301x\r\x1b[3GY"], "中\u0301Y"),
                ("a zero-width joiner goes with its cell", ["a\u200db\rX"], "Xb"),
            ]
        )
        for ch, width in [("a", 1), ("中", 2), ("Ａ", 2), ("\u0301", 0), ("\u200b", 0), ("é", 1)]:
            with self.subTest(character=ch):
                self.assertEqual(char_width(ch), width)
        self.assertEqual(text_width("ab中\u0301\tx"), 9)


class EscapeSequenceTests(TerminalCase):
    def test_cursor_moves_and_erasing_within_the_lines_held(self):
        # Two nested progress bars as tqdm draws them: the inner one a line below, reached by
        # a line feed and left again by "cursor up".
        tqdm = ["\r outer 0/2", "\n\r inner 0/3\x1b[A"]
        for outer in range(2):
            for inner in range(1, 4):
                tqdm.append(f"\n\r inner {inner}/3\x1b[A")
            tqdm.append(f"\r outer {outer + 1}/2")
        tqdm.append("\n\n")
        self.assert_shows(
            [
                ("erase to the end", ["long status line\r\x1b[Kshort"], "short"),
                ("erase to the end, 0 given", ["abcdef\r\x1b[0K\n"], "\n"),
                ("erase to the start", ["abcdef\x1b[3D\x1b[1K"], "    ef"),
                ("erase the line, the column stays", ["abc\x1b[2Kx"], "   x"),
                ("erase characters", ["abcdef\r\x1b[2X"], "  cdef"),
                ("two nested tqdm bars stay two lines", tqdm, " outer 2/2\n inner 3/3\n"),
                ("cursor up changes the line above", ["a\nb\nc\x1b[Ax\n"], "a\nbx\nc"),
                ("cursor up stops at the first line", ["a\nb\x1b[9AX"], "aX\nb"),
                ("cursor down stops at the last line", ["a\nb\x1b[A\x1b[9BX"], "a\nbX"),
                ("next and previous line", ["one\ntwo\x1b[Fs\x1b[Et"], "sne\ntwo"),
                ("column", ["abcdef\x1b[3GX"], "abXdef"),
                ("forward past the end", ["ab\x1b[3Cc"], "ab   c"),
                ("back", ["abcd\x1b[2DX"], "abXd"),
                ("saved and restored cursor", ["ab\x1b7cd\nef\x1b8X"], "abXd\nef"),
                ("saved and restored, CSI form", ["ab\x1b[scd\x1b[uX"], "abXd"),
                ("erase below", ["a\nb\nc\x1b[2A\r\x1b[J"], ""),
                ("erase below keeps what is above", ["a\nbc\nd\x1b[A\r\x1b[1C\x1b[J"], "a\nb"),
            ]
        )

    def test_other_sequences_are_consumed(self):
        self.assert_shows(
            [
                ("window title, ended by BEL", ["\x1b]0;my title\x07text\n"], "text\n"),
                (
                    "hyperlink",
                    ["see \x1b]8;;http://example.com\x1b\\the docs\x1b]8;;\x1b\\.\n"],
                    "see the docs.\n",
                ),
                ("DCS", ["\x1bPq#0;2;0;0;0#0~~\x1b\\ok\n"], "ok\n"),
                ("private modes", ["\x1b[?25lno cursor\x1b[?25h\n"], "no cursor\n"),
                ("screen positions", ["\x1b[2J\x1b[Hplain\n"], "plain\n"),
                ("character sets and other escapes", ["\x1b(Bx\x1b=y\x1bcz\n"], "xyz\n"),
                ("a sequence split across writes", ["\x1b[3", "1mred\x1b", "[0m\n"], "red\n"),
                ("a title split across writes", ["a\x1b]0;ti", "tle\x07b"], "ab"),
                ("an escape that starts nothing", ["a\x1b\x01b"], "ab"),
                ("ESC before a newline", ["a\x1b\nb"], "a\nb"),
                (
                    "what structlog writes",
                    [
                        "\x1b[2m2026-01-01 12:00:00\x1b[0m [\x1b[32m\x1b[1minfo     \x1b[0m] "
                        "\x1b[1mhello                 \x1b[0m \x1b[36mkey\x1b[0m="
                        "\x1b[35mvalue\x1b[0m\n"
                    ],
                    "2026-01-01 12:00:00 [info     ] hello                  key=value\n",
                ),
            ],
            cut=200,
        )

    def test_sgr_styles(self):
        red, green = PALETTE[1], PALETTE[2]
        cases = [
            (
                "8 colours and reset",
                ["\x1b[31mred\x1b[0m plain"],
                [("red", style(red)), (" plain", None)],
            ),
            ("a bare reset", ["\x1b[32mg\x1b[mp"], [("g", style(green)), ("p", None)]),
            ("bright", ["\x1b[94;101mX"], [("X", style(PALETTE[12], PALETTE[9]))]),
            (
                "256 colours, bold, underline",
                ["\x1b[1;4;38;5;208mX"],
                [("X", style(colour_256(208), bold=True, underline=True))],
            ),
            (
                "24-bit colours",
                ["\x1b[38;2;1;2;3;48;2;4;5;6mX"],
                [("X", style("#010203", "#040506"))],
            ),
            ("24-bit, colon form", ["\x1b[38:2::1:2:3mX"], [("X", style("#010203"))]),
            ("256, colon form", ["\x1b[48:5:196mX"], [("X", style(bg=colour_256(196)))]),
            ("italic on and off", ["\x1b[3mX\x1b[23mY"], [("X", style(italic=True)), ("Y", None)]),
            (
                "reverse on and off",
                ["\x1b[7mX\x1b[27mY"],
                [("X", style(reverse=True)), ("Y", None)],
            ),
            ("bold off by 22", ["\x1b[1mA\x1b[22mB"], [("A", style(bold=True)), ("B", None)]),
            (
                "default colours",
                ["\x1b[31;42mA\x1b[39mB\x1b[49mC"],
                [("A", style(red, green)), ("B", style(bg=green)), ("C", None)],
            ),
            (
                "a style goes on across lines",
                ["\x1b[31mone\ntwo"],
                [("one", style(red)), ("\n", None), ("two", style(red))],
            ),
            (
                "written over: the new text's style",
                ["\x1b[31mAB\x1b[0m\rx"],
                [("x", None), ("B", style(red))],
            ),
            (
                "kept when the line is rewritten",
                ["\x1b[32mok\x1b[0m 10%", "\r\x1b[3C20%"],
                [("ok", style(green)), (" 20%", None)],
            ),
            ("unknown codes change nothing", ["\x1b[31;5;9;53mX"], [("X", style(red))]),
        ]
        for name, writes, runs in cases:
            for batched in (False, True):
                with self.subTest(name, batched=batched):
                    widget, _, _ = shown(writes, batched=batched)
                    self.assertEqual(widget.runs(), runs)

    def test_whole_writes_show_what_one_character_at_a_time_shows(self):
        # Text appended at the end of a line takes a shortcut, and a sequence may arrive in
        # pieces: whatever comes next, the widget, the terminal and what is left unshown must be
        # what the same text fed one character at a time gives.
        cases = [
            ["\x1b[31mred\x1b[0m plain\n", "next\n"],
            ["\x1b[32mok\x1b[0m 10%", "\r\x1b[3C20%"],
            ["\x1b[31mab\x1b[1mcd\n", "\x1b[Ax\n"],
            ["\x1b[31mabcdef\x1b[0m", "\b\b\x1b[K!"],
            ["\x1b[31m" + "x" * 30 + "\x1b[0m\n", "\x1b[32m" + "y" * 15, "z" * 10],
            ["\x1b[31mab", "cd\x1b[0m", "ef\n", "\x1b[7mgh\x1b[27m"],
            ["\x1b[31m\tab\x1b[0m\n", "\x1b[31m中\x1b[0m文\n"],
            ["\x1b[31ma\x1b[0m\n" * 30, "\x1b[4mu\n\x1b[0m" * 5],
            ["\x1b[34mpartial\x1b[3", "1mred\n"],
            ["\x1b[31mab\ncd", "\bX", "\x1b[32mef\ngh\x1b[0m", "\rZ"],
            ["\x1b[31mA\x1b[0m\n", "\x1b[1m\x1b[0m\n", "\x1b[2J\x1b[33mB"],
            ["a\u0301b\x1b]0;t\x07" + "c" * 25 + "\r\x1b[2Cd\n"],
        ]

        def outcome(writes, batched):
            widget, model, spilled = shown(writes, batched=batched, max_lines=10)
            # With a batch after each write, more lines were shown one character at a time.
            return (widget.runs(), spilled, model.unshown()) if batched else widget.runs()

        for writes in cases:
            for batched in (False, True):
                with self.subTest(writes=writes, batched=batched):
                    by_character = list("".join(writes))
                    self.assertEqual(outcome(writes, batched), outcome(by_character, batched))

    def test_styles_are_kept_when_old_lines_are_trimmed(self):
        red = style(PALETTE[1])
        for batched in (False, True):
            with self.subTest(batched=batched):
                widget, _, _ = shown(["\x1b[31ma\nb\nc\x1b[0m\nd"], batched=batched, max_lines=2)
                self.assertEqual(widget.runs(), [("c", red), ("\nd", None)])


class HostileInputTests(TerminalCase):
    """Whatever a program writes, the model neither raises nor hangs, and nothing after a bad
    sequence goes missing."""

    def test_malformed_sequences_are_taken_as_a_terminal_takes_them(self):
        digits = "9" * 5000
        self.assert_shows(
            [
                ("a colon in a cursor move", ["a\x1b[1:2Ab\n", "next\n"], "ab\nnext\n"),
                ("5,000 digits in a move", ["xy\x1b[" + digits + "Dz\n"], "zy\n"),
                ("5,000 digits in a colour", ["\x1b[38;5;" + digits + "mz\n"], "z\n"),
                ("CAN aborts a sequence", ["a\x1b[31\x18mb\n"], "amb\n"),
                ("SUB aborts a sequence", ["a\x1b[31\x1amb\n"], "amb\n"),
                ("ESC restarts one", ["a\x1b[31\x1b[1mb\n"], "ab\n"),
                ("a control inside one", ["a\x1b[3\n1mb\n"], "a\nb\n"),
                ("a private marker after a parameter", ["a\x1b[1?2Ab\n"], "ab\n"),
                ("32 parameters and more", ["\x1b[" + "1;" * 100 + "31mr\n"], "r\n"),
                ("a huge erase", ["abc\r\x1b[99999999Xd\n"], "d  \n"),
                ("C1 controls", ["a\x9b31mb\x85c\n"], "abc\n"),
            ]
        )
        for colour in ["\x1b[38;5;" + digits + "m", "\x1b[38;2;300;0;0m", "\x1b[48;2;0;0;256m"]:
            with self.subTest(colour=colour[:20]):
                widget, _, _ = shown([colour + "x"], batched=True)
                self.assertEqual(widget.runs(), [("x", None)])

    def test_strings_end_and_never_take_the_rest_of_the_output(self):
        red = style(PALETTE[1])
        cases = [
            # name, writes, runs shown
            ("a title ended by BEL", ["\x1b]0;title\x07text\n"], [("text\n", None)]),
            ("a title ended by ST", ["\x1b]2;title\x1b\\text\n"], [("text\n", None)]),
            ("a title ended by U+009C", ["\x1b]0;title\x9ctext\n"], [("text\n", None)]),
            ("CAN aborts one", ["\x1b]0;ti\x18tle\n"], [("tle\n", None)]),
            ("SUB aborts one", ["\x1bPq\x1atext\n"], [("text\n", None)]),
            (
                "the next escape ends one",
                ["\x1b]8;;http://x\x1b[31mred\n"],
                [("red", red), ("\n", None)],
            ),
            # Left open: it ends at the line feed, hiding no more than its own line.
            (
                "left open at a line feed",
                ["\x1b]0;title", "line 1\n", "line 2\n"],
                [("\nline 2\n", None)],
            ),
            ("a DCS left open", ["\x1bPq#0;2\nok\n"], [("\nok\n", None)]),
            ("APC, PM and SOS", ["a\x1b_a\nb\x1b^b\nc\x1bXc\n"], [("a\nb\nc\n", None)]),
            # Too long to be one: what it held was text after all.
            (
                "longer than a string can be",
                ["\x1b]0;" + "t" * 5000 + "\x07end"],
                [("]0;" + "t" * 5000 + "end", None)],
            ),
        ]
        for name, writes, runs in cases:
            for batched in (False, True):
                with self.subTest(name, batched=batched):
                    widget, _, _ = shown(writes, batched=batched, cut=10_000)
                    self.assertEqual(widget.runs(), runs)

    def test_what_came_before_a_string_open_when_the_widget_goes_is_handed_over(self):
        model = Terminal(100, 50)
        model.feed("shown\n")
        model.take()
        model.feed("before\x1b]0;unended title")
        model.keep_from(None)
        self.assertEqual(model.unshown(), "before")

    def test_the_line_cut_counts_characters_too(self):
        marks = "\u0301" * 1_000_000
        widget, _, _ = shown(["e" + marks + "\nnext\n"], batched=True, cut=10)
        self.assertEqual(widget.text(), "e" + marks[:9] + marker(999_991) + "\nnext\n")

    def test_cursor_moves_stop_at_the_last_shown_column(self):
        self.assert_shows(
            [
                (
                    "forward",
                    ["start\x1b[99999999999C|right edge\nnext\n"],
                    "start" + " " * 14 + "|" + marker(10) + "\nnext\n",
                ),
                ("to a column", ["\x1b[99999999999G|x\n"], " " * 19 + "|" + marker(1) + "\n"),
                (
                    "forward from past the cut",
                    ["x" * 25 + "\x1b[5CY\n"],
                    "x" * 20 + marker(6) + "\n",
                ),
                ("down and up", ["a\x1b[99999999999B\x1b[99999999999Ab\n"], "ab\n"),
            ]
        )


class EditedLineTests(TerminalCase):
    def test_a_line_feed_after_cursor_up_starts_the_next_line_at_column_0(self):
        self.assert_shows(
            [
                ("onto the last line", ["first\nsecond\x1b[A\nX\n"], "first\nXecond\n"),
                ("two lines up", ["a\nbb\ncc\x1b[2A\n\nX"], "a\nbb\nXc"),
                (
                    "nested bars that do not stay",
                    ["outer\n", "inner 1/2\r", "\x1b[A", "\n", "\x1b[Kdone\n"],
                    "outer\ndone\n",
                ),
            ]
        )

    def test_tabs_and_marks_in_an_edited_line(self):
        self.assert_shows(
            [
                ("tabs over text move", ["abcdefghij\r\t\tX"], "abcdefghij      X"),
                ("a tab over a tab", ["a\tb\rc\td"], "c\td"),
                ("a tab past the end pads", ["ab\x1b[5C\tZ"], "ab     \tZ"),
                ("a mark after a move on an empty line", ["\x1b[3C\u0301x\n"], "   \u0301x\n"),
                (
                    "marks at the start of a write",
                    ["ab", "\x1b[D", "\u0301\u0302c\n"],
                    "a\u0301\u0302c\n",
                ),
                ("a mark at the line's start", ["\u0301a\n"], "\u0301a\n"),
                ("a mark at column 0 takes it", ["ab\r\u0301c\n"], "\u0301c\n"),
            ]
        )

    def test_erasing_fills_the_background_as_a_terminal_does(self):
        red_bg, blue_bg = style(bg=PALETTE[1]), style(bg=PALETTE[4])
        cases = [
            (
                "to the end: the row's rest, on its newline",
                ["\x1b[41mab\x1b[K\x1b[0m\nz"],
                [("ab\n", red_bg), ("z", None)],
            ),
            ("the whole line, then text", ["abc\x1b[44m\x1b[2Kx"], [("   x", blue_bg)]),
            ("to the start", ["abcd\x1b[2D\x1b[41m\x1b[1K"], [("   ", red_bg), ("d", None)]),
            ("characters", ["abcd\r\x1b[41m\x1b[2X"], [("  ", red_bg), ("cd", None)]),
            ("in the plain style: nothing", ["ab\x1b[31m\x1b[K\n"], [("ab\n", None)]),
        ]
        for name, writes, runs in cases:
            for batched in (False, True):
                with self.subTest(name, batched=batched):
                    widget, _, _ = shown(writes, batched=batched)
                    self.assertEqual(widget.runs(), runs)

    def test_the_palette_of_256_colours(self):
        cases = [(0, "#000000"), (9, "#ef2929"), (16, "#000000"), (21, "#0000ff")]
        cases += [(196, "#ff0000"), (231, "#ffffff"), (232, "#080808"), (244, "#808080")]
        cases += [(255, "#eeeeee")]
        for n, colour in cases:
            with self.subTest(n=n):
                self.assertEqual(colour_256(n), colour)
                widget, _, _ = shown([f"\x1b[38;5;{n}mx"], batched=True)
                self.assertEqual(widget.runs(), [("x", style(colour))])


class LimitTests(TerminalCase):
    def test_a_long_line_shows_its_start_and_the_count_of_the_rest(self):
        self.assert_shows(
            [
                ("one write", ["0123456789abcdef\n"], "0123456789" + marker(6) + "\n"),
                ("at the limit", ["0123456789\n"], "0123456789\n"),
                (
                    "grown by small writes",
                    ["0123", "4567", "89ab", "cdef", "\n", "next\n"],
                    "0123456789" + marker(6) + "\nnext\n",
                ),
                ("still growing", ["0123456789", "abc", "de"], "0123456789" + marker(5)),
                (
                    "carriage return rewrites the shown part",
                    ["0123456789abcdef\rAB\n"],
                    "AB23456789" + marker(6) + "\n",
                ),
                (
                    "a return past the limit keeps the length",
                    ["0123456789abcdef", "\r", "x" * 12],
                    "xxxxxxxxxx" + marker(6),
                ),
                (
                    "lines after it are their own",
                    ["a" * 25 + "\nshort\n" + "b" * 11 + "\n"],
                    "a" * 10 + marker(15) + "\nshort\n" + "b" * 10 + marker(1) + "\n",
                ),
                ("styled", ["\x1b[31m" + "r" * 12], "r" * 10 + marker(2)),
                ("erased back under the limit", ["0123456789abc\r\x1b[5C\x1b[K"], "01234"),
            ],
            cut=10,
        )

    def test_the_newest_lines_are_kept_and_the_rest_spills_unless_shown(self):
        numbered = [f"{i}\n" for i in range(10)]
        cases = [
            # name, writes, options, shown, spilled with a batch after each write, with one
            ("line cap", numbered, {"max_lines": 3}, "7\n8\n9\n", "", "0\n1\n2\n3\n4\n5\n6\n"),
            (
                "the last line counts once it has text",
                ["0\n1\n2\n3"],
                {"max_lines": 3},
                "1\n2\n3",
                "0\n",
                "0\n",
            ),
            (
                "character cap, newlines included",
                ["aaaa\nbbbb\n", "cccc\ndddd\n"],
                {"max_chars": 11},
                "cccc\ndddd\n",
                "",
                "aaaa\nbbbb\n",
            ),
            # Shown as "abc" at most: its whole text goes out, never "def" alone.
            (
                "a line changed since it was shown spills whole",
                ["abc", "def\n1\n2\n3\n"],
                {"max_lines": 2},
                "2\n3\n",
                "abcdef\n1\n",
                "abcdef\n1\n",
            ),
        ]
        for name, writes, options, expected, spilled_each, spilled_once in cases:
            for batched, spill in ((False, spilled_each), (True, spilled_once)):
                with self.subTest(name, batched=batched):
                    widget, _, spilled = shown(writes, batched=batched, **options)
                    self.assertEqual(widget.text(), expected)
                    self.assertEqual(spilled, spill)

    def test_a_flood_far_over_the_cap_leaves_every_line_once_on_the_terminal_or_shown(self):
        # Once a flood spills its oldest lines, the lines after them spill too when trimmed,
        # even those a batch showed meanwhile: the terminal then shows the flood without a gap
        # up to the lines the widget still holds.
        cap = 100
        lines = [f"line {i}\n" for i in range(3000)]
        model = Terminal(cap, 50)
        widget = Widget()
        spilled = []
        for start in range(0, 3000, 700):
            for text in lines[start : start + 700]:
                model.feed(text)
            widget.apply(model.take())
            spilled.append(model.spilled())
        self.assertEqual(widget.text(), "".join(lines[-cap:]))
        self.assertEqual("".join(spilled), "".join(lines[:-cap]))

    def test_limits_below_one_are_refused(self):
        for options in [(0, 10), (10, 0), (10, 10, 0)]:
            with self.subTest(options=options), self.assertRaises(ValueError):
                Terminal(*options)


class BatchTests(unittest.TestCase):
    """The edits stay small: Tk lays a line out as a whole, and a large insert is slow."""

    def test_each_batch_rewrites_only_from_the_first_line_changed(self):
        model = Terminal(1000, 100)
        model.feed("".join(f"{i}\n" for i in range(500)))
        first = model.take()
        self.assertEqual((first.replace, first.trim, first.row), (False, 0, 0))
        cases = [
            # name, write, (trim, row), text inserted there
            ("a new line", "next\n", (0, 500), "next\n"),
            ("a partial line", "part", (0, 501), "part"),
            ("it grows", "ial", (0, 501), "partial"),
            ("carriage return", "\rP", (0, 501), "Partial"),
            ("two lines up", "\x1b[2A\rX\x1b[2B", (0, 499), "X99\nnext\nPartial"),
        ]
        for name, write, (trim, row), text in cases:
            with self.subTest(name):
                model.feed(write)
                batch = model.take()
                self.assertEqual((batch.replace, batch.trim, batch.row), (False, trim, row))
                self.assertEqual(batch.text(), text)
        self.assertIsNone(model.take())

    def test_over_the_cap_the_oldest_lines_are_trimmed_or_everything_replaced(self):
        model = Terminal(10, 100)
        model.feed("".join(f"{i}\n" for i in range(10)))
        model.take()
        model.feed("a\nb\n")
        batch = model.take()
        self.assertEqual(
            (batch.replace, batch.trim, batch.row, batch.text()), (False, 2, 8, "a\nb\n")
        )
        model.feed("".join(f"{i}\n" for i in range(30)))
        batch = model.take()
        self.assertEqual((batch.replace, batch.trim, batch.row), (True, 0, 0))
        self.assertEqual(batch.text(), "".join(f"{i}\n" for i in range(20, 30)))
        self.assertEqual(model.spilled(), "".join(f"{i}\n" for i in range(20)))


class WidgetChangedTests(unittest.TestCase):
    """The log was emptied (its clear button) or edited behind the model's back."""

    def after_clear(self, shown_writes, later_writes, lines=1, chars=0, last_line=""):
        model = Terminal(100, 50)
        widget = Widget()
        for text in shown_writes:
            model.feed(text)
        widget.apply(model.take())
        for text in later_writes[:1]:
            model.feed(text)  # written before the clear, shown after it
        widget.chars = [(ch, None) for ch in "\n" * (lines - 1) + last_line]
        model.adopt(lines, chars, last_line)
        for text in later_writes[1:]:
            model.feed(text)
        batch = model.take()
        if batch:
            widget.apply(batch)
        return widget.text()

    def test_what_was_shown_never_comes_back(self):
        cases = [
            ("a line still being written", ["cleared..."], ["....."], "....."),
            ("then ended", ["cleared..."], [".....", " done\n"], "..... done\n"),
            ("complete lines", ["gone\n"], ["new\n"], "new\n"),
            ("nothing after it", ["gone\nalso"], [], ""),
            ("a carriage return after the clear", ["abcdef\rX"], [None, "YZ\n"], "YZ\n"),
            (
                "the line rewritten before the clear",
                ["cleared 10%"],
                ["\rcleared 20%"],
                "cleared 20%",
            ),
            ("cursor moved up before", ["a\nb\n"], ["\x1b[2Ax\x1b[2B", "c\n"], "c\n"),
        ]
        for name, shown_writes, later, expected in cases:
            with self.subTest(name):
                later = ["" if w is None else w for w in later]
                self.assertEqual(self.after_clear(shown_writes, later), expected)

    def test_more_lines_put_in_than_the_cap_are_trimmed_by_the_next_batch(self):
        model = Terminal(10, 50)
        model.feed("a\n")
        model.take()
        model.adopt(100_000, 300_000, "x")
        model.feed("y\n")
        batch = model.take()
        self.assertEqual((batch.replace, batch.trim, batch.row), (False, 99_990, 9))
        self.assertEqual(batch.text(), "xy\n")

    def test_text_put_in_by_someone_else_is_continued(self):
        got = self.after_clear(["abc"], ["", "def\n"], lines=2, chars=8, last_line="sem fim")
        self.assertEqual(got, "\nsem fimdef\n")


class KeptLinesTests(unittest.TestCase):
    def test_kept_lines_spill_when_trimmed_and_are_given_when_asked(self):
        model = Terminal(3, 50)
        model.feed("a\nb\n")
        model.take()  # in the widget, but (say) not drawn yet
        model.keep_from(0)
        model.feed("c\n")
        model.take()
        self.assertEqual(model.unshown(), "a\nb\nc\n")
        model.feed("d\ne\n")
        model.take()
        self.assertEqual(model.spilled(), "a\nb\n")
        self.assertEqual(model.unshown(), "c\nd\ne\n")
        # Lines spilled: the rest is kept for the terminal until the flood has settled.
        model.keep_from(None)
        self.assertEqual(model.unshown(), "c\nd\ne\n")
        model.settle(None)
        self.assertEqual(model.unshown(), "")
        model.feed("f\ng")
        self.assertEqual(model.unshown(), "f\ng")


if __name__ == "__main__":
    unittest.main()
