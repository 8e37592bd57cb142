"""The settings store: the configuration mapping, and the file mechanics under it."""
