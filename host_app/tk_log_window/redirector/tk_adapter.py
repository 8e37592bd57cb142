"""The log widget's side of the redirector: the polling timer, the Tcl that applies each
batch of the terminal model, one tag per style, whether the view follows the end, and which
batches have been drawn.

Tk is only ever called from the Tk thread, except for the set-up, which tkinter carries
over to it from any thread. A batch costs one call from Tcl into Python and one back: while
another thread prints, every return from Tcl to Python on the Tk thread waits for the
interpreter lock (up to the switch interval, 5 ms by default).
"""

import collections
import itertools
import sys
import threading
import time
import tkinter
import traceback
import weakref

# How often the Tk thread collects what other threads wrote. Tk must not be called from
# those threads, so they cannot wake it; a short timer is the price, about 50 cheap calls a
# second.
POLL_MS = 20

# A batch counts as drawn once an idle pass has run after it, since Tk redraws in the idle
# pass: text inserted after the event loop has stopped for good is never drawn.
#
# Whether to follow the end is read from the view only while it is on the screen and laid
# out (the widget has had a <Configure> or was mapped when we began): before that, its
# view is no one's choice. `last` is where our own edits left the widget's end: anything
# else there means someone else changed it (the log was emptied).
_TCL = r"""
namespace eval ::log_redirector {
    variable TURN_MS 8
    variable DRAW_MS 50
    variable shown
    variable base
    variable emptied
    variable viewed
    variable timer
    variable soon
    variable drawn
    variable last
    variable follow
    variable laid_out
    variable pending
    proc begin {cmd w ms tags} {
        variable follow
        variable laid_out
        variable base
        set base($cmd) $tags
        set follow($cmd) 1
        set laid_out($cmd) [winfo viewable $w]
        bind $w <Configure> +[list ::log_redirector::laid_out $cmd $w]
        tick $cmd $w $ms
    }
    proc laid_out {cmd w} {
        variable follow
        variable laid_out
        if {![info exists follow($cmd)]} return
        set laid_out($cmd) 1
        if {$follow($cmd)} { $w see end }
    }
    proc show {cmd w replace trim row serial pieces} {
        variable follow
        variable laid_out
        variable pending
        if {$replace} {
            set follow($cmd) 1
        } elseif {$laid_out($cmd) && [winfo viewable $w]} {
            set follow($cmd) [expr {[lindex [$w yview] 1] >= 1.0}]
        }
        $w configure -state normal
        if {$replace} {
            $w delete 1.0 end
        } elseif {$trim} {
            $w delete 1.0 [expr {$trim + 1}].0
        }
        $w delete [expr {$row + 1}].0 end-1c
        $w configure -state disabled
        set pending($cmd) [list $serial $pieces 0]
    }
    # Inserts the pieces of the last batch (whole lines each), or (unless `all`) as many as
    # take TURN_MS: Tk takes a while for many lines, and the event loop runs between them.
    # The batch counts as drawn after the idle pass after its last one.
    proc insert {cmd w all} {
        variable pending
        variable follow
        variable last
        variable laid_out
        variable base
        variable shown
        lassign $pending($cmd) serial pieces done
        if {$done && $laid_out($cmd) && [winfo viewable $w]} {
            # The user may have scrolled away since the last piece.
            set follow($cmd) [expr {[lindex [$w yview] 1] >= 1.0}]
        }
        set count [llength $pieces]
        set end $done
        if {$end < $count} {
            set began [clock milliseconds]
            $w configure -state normal
            while {$end < $count} {
                $w insert end [lindex $pieces $end] $base($cmd)
                incr end
                if {!$all && [clock milliseconds] - $began >= $::log_redirector::TURN_MS} break
            }
            $w configure -state disabled
            if {$follow($cmd)} { $w see end }
        }
        set last($cmd) [$w index end-1c]
        if {$end < $count} {
            set pending($cmd) [list $serial $pieces $end]
            return 1
        }
        unset pending($cmd)
        set shown($cmd) [list $serial [clock milliseconds]]
        after idle [list set ::log_redirector::drawn($cmd) $serial]
        return 0
    }
    # Styles are tagged on the rows in view and a margin around them, and taken off the rows
    # that leave it: Tk's cost grows with the tags in the text, not with the rows shown.
    proc tag {cmd w} {
        variable viewed
        set top [lindex [split [$w index @0,0] .] 0]
        set bottom [lindex [split [$w index "@0,[winfo height $w]"] .] 0]
        set view [list $top $bottom [$w index end]]
        if {[info exists viewed($cmd)] && $viewed($cmd) eq $view} return
        set viewed($cmd) $view
        foreach change [$cmd tags [expr {$top - 1}] [expr {$bottom - 1}]] {
            $w tag {*}$change
        }
    }
    proc deliver {cmd w {all 0}} {
        variable drawn
        variable shown
        variable last
        variable pending
        variable emptied
        variable viewed
        if {[catch {
            set busy 0
            if {[info exists pending($cmd)]} {
                if {[$w index end-1c] ne $last($cmd)} {
                    # Emptied meanwhile (the clear button): the rest of the batch was never
                    # shown, so it still goes in, and the widget is reported once it has.
                    set emptied($cmd) 1
                }
                set busy [insert $cmd $w $all]
            }
            set seen [expr {[info exists drawn($cmd)] ? $drawn($cmd) : 0}]
            if {!$busy && !$all && [info exists shown($cmd)]} {
                lassign $shown($cmd) serial at
                if {$seen < $serial && [clock milliseconds] - $at < $::log_redirector::DRAW_MS} {
                    # The last batch is not drawn yet: the next one could trim lines of it
                    # that nobody saw, which would go to the terminal. The idle pass comes
                    # first, unless the loop has no idle moment for DRAW_MS.
                    set busy 1
                }
            }
            if {$busy} {
                soon $cmd $w
            } else {
                set end [$w index end-1c]
                set changed [expr {![info exists last($cmd)] || $end ne $last($cmd)}]
                if {$changed || [info exists emptied($cmd)]} {
                    set chars [$w count -chars 1.0 end]
                    set batch [$cmd $all $seen [lindex [split $end .] 0] [expr {$chars - 1}] \
                        [$w get "end-1c linestart" end-1c]]
                    # Taken note of, unless the queue was busy: not to be counted again.
                    if {$batch ne "busy"} {
                        set last($cmd) $end
                        unset -nocomplain emptied($cmd) viewed($cmd)
                    }
                } else {
                    set batch [$cmd $all $seen]
                }
                if {$batch eq "stop"} {
                    stop $cmd
                } elseif {$batch eq "busy"} {
                    soon $cmd $w
                } else {
                    set more 0
                    if {[llength $batch]} {
                        set more [lindex $batch 0]
                        if {[llength $batch] > 1} {
                            show $cmd $w {*}[lrange $batch 1 end]
                            unset -nocomplain viewed($cmd)
                            if {[insert $cmd $w $all]} { set more 1 }
                        }
                    }
                    if {![info exists pending($cmd)]} { tag $cmd $w }
                    # More pieces, or writes left queued: soon, not at the next tick.
                    if {$more} { soon $cmd $w }
                }
            }
        } message]} {
            # The widget refused the batch: what it holds of it is not shown, ever.
            stop $cmd
            catch {$cmd refused $message}
        }
    }
    proc soon {cmd w} {
        variable soon
        if {![info exists soon($cmd)]} {
            set soon($cmd) [after 1 [list ::log_redirector::resume $cmd $w]]
        }
    }
    proc resume {cmd w} {
        variable soon
        unset -nocomplain soon($cmd)
        deliver $cmd $w
    }
    proc tick {cmd w ms} {
        variable timer
        set timer($cmd) [after $ms [list ::log_redirector::tick $cmd $w $ms]]
        deliver $cmd $w
    }
    proc seen {cmd} {
        variable drawn
        expr {[info exists drawn($cmd)] ? $drawn($cmd) : 0}
    }
    proc stop {cmd} {
        variable timer
        variable soon
        if {[info exists timer($cmd)]} {
            after cancel $timer($cmd)
            unset timer($cmd)
        }
        if {[info exists soon($cmd)]} {
            after cancel $soon($cmd)
            unset soon($cmd)
        }
        # Not at once: the command may be the one running now.
        after idle [list ::log_redirector::forget $cmd]
    }
    proc forget {cmd} {
        variable drawn
        variable last
        variable follow
        variable laid_out
        variable pending
        catch {rename $cmd {}}
        unset -nocomplain drawn($cmd) last($cmd) follow($cmd) laid_out($cmd) pending($cmd) \
            base($cmd) emptied($cmd) viewed($cmd) shown($cmd)
    }
}
"""

# How much of the queue the Tk thread takes a turn: as many writes as the model takes in
# about FEED_S (coloured lines cost several times plain ones), between these bounds; the
# rest is taken a millisecond later, after the events that came meanwhile.
FEED_S = 0.008
LEAST_WRITES = 512
MOST_WRITES = 1 << 20

# Rows above and below the view that carry their styles too, so that a short scroll shows
# them at once.
TAG_MARGIN = 60

_names = itertools.count(1)
_get_ident = threading.get_ident
_clock = time.perf_counter


class _Command:
    """The Tcl command's Python side. It holds the adapter weakly, so that Tcl's timer keeps
    neither it nor its widget alive once nothing else uses them."""

    __slots__ = ("_adapter",)

    def __init__(self, adapter):
        self._adapter = weakref.ref(adapter)

    def __call__(self, *args):
        adapter = self._adapter()
        if adapter is None:
            return "stop"
        if args == ("ident",):
            adapter.tk_thread = threading.current_thread()
            return adapter.tk_thread.ident
        return adapter._called(*args)


class TkAdapter:
    """Shows a terminal model's batches in a Tk text widget.

    `outbox.collect` gives the text written since the last batch; `on_refused(message)` is
    called on the Tk thread when the widget refuses a batch or delivery fails.
    """

    def __init__(self, text_area, model, outbox, on_refused, font=None):
        self.model = model
        self.outbox = outbox
        self._on_refused = on_refused
        self._tk = text_area.tk
        # The text widget's own Tk path: str() of a ScrolledText names its frame instead.
        self._path = text_area._w
        self._command = f"log_redirector_{next(_names)}"
        self._deliver = ("::log_redirector::deliver", self._command, self._path)
        self._font = font
        self._serial = 0
        self._undrawn = collections.deque()  # (serial, first line) of batches not drawn yet
        self._idle_queued = False  # only the Tk thread reads or sets it
        self._budget = 2048  # writes taken a turn, see FEED_S
        self.stopped = False
        # tk.call, unlike tk.eval, is carried over to the Tk thread from any other thread.
        tk = self._tk
        tk.call("eval", _TCL)
        tk.createcommand(self._command, _Command(self))
        # Which thread is the Tk thread: the one that runs our command.
        self.tk_thread = None
        self.tk_ident = int(tk.call(self._command, "ident"))
        self._base = ""
        if font is not None:
            # Every run we insert carries it, beneath every other tag; tab stops every 8 of
            # its columns, as on a terminal.
            self._base = "log_text"
            width = int(tk.call("font", "measure", font, "0"))
            tk.call(self._path, "tag", "configure", "log_text", "-font", font)
            tk.call(self._path, "tag", "configure", "log_text", "-tabs", 8 * width)
            tk.call(self._path, "tag", "lower", "log_text")

    def start(self):
        self._tk.call("::log_redirector::begin", self._command, self._path, POLL_MS, self._base)

    # On the Tk thread.

    def schedule(self):
        """Shows the queue at the end of this turn of the event loop (after a callback that
        printed, say). False once the Tk application is gone."""
        if self._idle_queued:
            return True
        self._idle_queued = True
        try:
            self._tk.call("after", "idle", *self._deliver)
        except (tkinter.TclError, RuntimeError):
            return False
        return True

    def deliver_now(self):
        """Shows the queue now, all of it. False once the Tk application is gone."""
        try:
            self._tk.call(*self._deliver, 1)
        except (tkinter.TclError, RuntimeError):
            return False
        return True

    def _called(self, *args):
        """Tcl's delivery: (whether to show all that is queued, the last batch seen drawn[,
        the widget's lines, characters and last line when someone else changed it]), or
        ("refused", message)."""
        if args[:1] == ("tags",):
            return self._tag_changes(int(args[1]), int(args[2]))
        self._idle_queued = False
        if args[:1] == ("refused",):
            self._on_refused(args[1])
            return ""
        # An exception here would become a Tk background error, or leave the event loop:
        # it is reported on the terminal instead, and the widget is given up.
        try:
            everything = args[0] == "1"
            seen = int(args[1])
            changed = args[2:] if len(args) == 5 else None
            batch = self.outbox.collect(
                lambda text, more: self._build(seen, text, more, changed),
                most=None if everything else self._budget,
                wait=everything,
            )
            if batch is None:
                if self.outbox.state != "live":
                    return "stop"
                return "busy"  # a writer holds the lock: try again soon
            return batch
        except Exception:
            traceback.print_exc(file=sys.__stderr__)
            self._on_refused("delivery failed")
            return ""

    def _build(self, seen, text, more, changed):
        """Under the outbox's lock: the next batch as Tcl arguments (whether `more` is
        queued, then the batch), and text for stdout."""
        model = self.model
        # Under the lock: a writer that finds the queue over its bound feeds the model too.
        self._drawn_up_to(seen)
        if changed is not None:
            lines, chars, last_line = changed
            model.adopt(int(lines), int(chars), last_line)
            self._undrawn.clear()  # the user emptied the log: none of it is wanted any more
        if text:
            started = _clock()
            model.feed(text)
            if more:
                # Writes taken a turn are as many as the model takes in about FEED_S.
                spent = max(_clock() - started, 1e-6)
                budget = self._budget * min(2.0, max(0.5, FEED_S / spent))
                # No more than the widget keeps: the model would trim lines it never had.
                most = min(MOST_WRITES, 2 * model.max_lines)
                self._budget = int(min(most, max(LEAST_WRITES, budget)))
        batch = model.take()
        if batch is None:
            if not self._undrawn and not more:
                model.settle(None)
            return [int(more)], model.spilled()
        self._serial += 1
        self._undrawn.append((self._serial, batch.first + batch.row))
        model.keep_from(min(row for _, row in self._undrawn))
        args = [int(more), int(batch.replace), batch.trim, batch.row, self._serial, batch.pieces]
        return args, model.spilled()

    def _drawn_up_to(self, serial):
        undrawn = self._undrawn
        if undrawn and undrawn[0][0] <= serial:
            while undrawn and undrawn[0][0] <= serial:
                undrawn.popleft()
            self.model.keep_from(min(row for _, row in undrawn) if undrawn else None)

    def _tag_changes(self, top, bottom):
        """The `tag` subcommands that leave the rows in view, and a margin, tagged with their
        styles: tags made for styles new there, deleted once no text uses them."""
        try:
            created, changes, deleted = self.model.tags(top, bottom, TAG_MARGIN)
            commands = []
            for name, style in created:
                commands.append(("configure", name, *self._tag_options(style)))
                # Below the selection, so that selected text still shows selected.
                commands.append(("lower", name, "sel"))
            commands += changes
            commands += [("delete", name) for name in deleted]
            return commands
        except Exception:
            traceback.print_exc(file=sys.__stderr__)
            self._on_refused("tagging failed")
            return ()

    def _tag_options(self, style):
        options = []
        fg, bg = style.fg, style.bg
        if style.reverse:
            fg, bg = (
                bg or self._tk.call(self._path, "cget", "-background"),
                fg or self._tk.call(self._path, "cget", "-foreground"),
            )
        if fg:
            options += ["-foreground", fg]
        if bg:
            options += ["-background", bg]
        if style.underline:
            options += ["-underline", 1]
        if style.bold or style.italic:
            base = self._font or self._tk.call(self._path, "cget", "-font")
            font = list(self._tk.call("font", "actual", base))
            font += ["-weight", "bold" if style.bold else "normal"]
            font += ["-slant", "italic" if style.italic else "roman"]
            options += ["-font", font]
        return options

    def drawn(self):
        """On the Tk thread, under the outbox's lock: takes note of the batches drawn by now."""
        try:
            self._drawn_up_to(int(self._tk.call("::log_redirector::seen", self._command)))
        except (tkinter.TclError, RuntimeError, ValueError):
            pass  # the interpreter is gone: nothing more was drawn

    def stop(self):
        """On the Tk thread: stops the timer and forgets the command."""
        self.stopped = True
        try:
            self._tk.call("::log_redirector::stop", self._command)
        except (tkinter.TclError, RuntimeError):
            pass  # the interpreter is already gone, and its timers and commands with it
