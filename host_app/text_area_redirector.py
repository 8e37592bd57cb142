"""A text stream that shows everything written to it in a read-only Tk text widget."""
import io
import sys
import tkinter


class TextAreaRedirector(io.TextIOBase):
    """Stands in for sys.stdout and sys.stderr while the log window exists.

    The widget is kept "disabled" so that the user cannot type into the log; each write opens
    it just for its own insertion. Once the widget is gone, output goes to the process's
    original standard output, so nothing is lost and no writer gets an exception.
    """

    encoding = "utf-8"
    errors = "strict"

    def __init__(self, text_area, window):
        super().__init__()
        self.text_area = text_area
        self.window = window

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        try:
            self.text_area.configure(state="normal")
            try:
                self.text_area.insert("end", text)
            finally:
                self.text_area.configure(state="disabled")
            self.text_area.see("end")
        except (tkinter.TclError, RuntimeError):
            # TclError: the widget or the whole Tk application was destroyed.
            # RuntimeError: written from another thread while no event loop runs to serve it.
            stream = sys.__stdout__
            if stream is not None:
                stream.write(text)
        return len(text)

    def flush(self):
        # The widget shows text at once; only the fallback stream can hold any back.
        stream = sys.__stdout__
        if stream is not None and not stream.closed:
            stream.flush()
