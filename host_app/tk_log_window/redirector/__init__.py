"""The output redirector: the terminal model, the outbox and the Tk adapter behind it."""
