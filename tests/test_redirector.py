"""The host's output redirector: the text stream behind sys.stdout and sys.stderr."""
import io
import sys
import tkinter
import unittest
from tkinter import scrolledtext
from unittest import mock

from text_area_redirector import TextAreaRedirector

TITLE = "Log do Tessaline \U0001F58B\ufe0f"


def destroy_quietly(widget):
    try:
        widget.destroy()
    except tkinter.TclError:  # already gone, with its whole application
        pass


class TkTestCase(unittest.TestCase):
    root = None

    @classmethod
    def setUpClass(cls):
        if TkTestCase.root is None:
            try:
                TkTestCase.root = tkinter.Tk()
            except tkinter.TclError as e:
                raise unittest.SkipTest(f"no display: {e}")
            TkTestCase.root.withdraw()

    def make_text_area(self, master=None):
        window = tkinter.Toplevel(master or self.root)
        self.addCleanup(destroy_quietly, window)
        window.geometry("300x120")
        text_area = scrolledtext.ScrolledText(window, state="disabled")
        text_area.pack(fill="both", expand=True)
        window.update()
        return window, text_area


class RedirectorTests(TkTestCase):

    def test_write_appends_and_leaves_the_area_read_only(self):
        window, text_area = self.make_text_area()
        redirector = TextAreaRedirector(text_area, window)
        written = ["first line\n", "", "no newline", " and more\n", TITLE + "\n", "ação\t日本\n"]
        for text in written:
            with self.subTest(text=text):
                self.assertEqual(redirector.write(text), len(text))
                self.assertEqual(str(text_area.cget("state")), "disabled")
        print("via", "print", 3, file=redirector, flush=True)
        self.assertEqual(text_area.get("1.0", "end-1c"), "".join(written) + "via print 3\n")

    def test_view_follows_new_output(self):
        window, text_area = self.make_text_area()
        redirector = TextAreaRedirector(text_area, window)
        for i in range(200):
            redirector.write(f"line {i}\n")
        window.update_idletasks()
        self.assertEqual(text_area.yview()[1], 1.0)
        self.assertIsNotNone(text_area.bbox("end-1c"))

    def test_gone_widget_falls_back_to_the_original_stdout(self):
        def destroy_window(window, tk_app):
            window.destroy()

        def destroy_application(window, tk_app):
            tk_app.destroy()

        for name, destroy in [("window destroyed", destroy_window),
                              ("Tk application destroyed", destroy_application)]:
            with self.subTest(name):
                tk_app = tkinter.Tk()
                self.addCleanup(destroy_quietly, tk_app)
                tk_app.withdraw()
                window, text_area = self.make_text_area(tk_app)
                redirector = TextAreaRedirector(text_area, window)
                redirector.write("shown\n")
                destroy(window, tk_app)
                original = io.StringIO()
                with mock.patch.object(sys, "__stdout__", original):
                    self.assertEqual(redirector.write("after the window\n"), 17)
                    print("from print", file=redirector, flush=True)
                self.assertEqual(original.getvalue(), "after the window\nfrom print\n")


if __name__ == "__main__":
    unittest.main()
