"""Translation of the host's user-visible texts.

The source texts are Portuguese, so the default language shows them unchanged. Setting
HOST_APP_LANG (for example "en" or "en_GB.UTF-8") picks another catalogue when the module is
imported; texts a catalogue lacks are shown as written.
"""

import os

_CATALOGUES = {
    "en": {
        "Log do Tessaline \U0001f58b\ufe0f": "Tessaline Log \U0001f58b\ufe0f",
        "Copiar Log": "Copy Log",
        "Limpar Log": "Clear Log",
        "Copiado!": "Copied!",
        "Log limpo!": "Log cleared!",
        " [… {count} caracteres a mais, não mostrados]": " [… {count} more characters, not shown]",
    },
}


def _language_code(setting):
    # "en_GB.UTF-8" and "en-GB" both mean the "en" catalogue.
    return setting.split(".", 1)[0].replace("-", "_").split("_", 1)[0].lower()


# Only our own variable decides, not LANG: the texts stay as written unless the user asks.
language = _language_code(os.environ.get("HOST_APP_LANG", ""))
_catalogue = _CATALOGUES.get(language, {})


def _(text):
    """The text in the chosen language, or the text itself when there is no translation."""
    return _catalogue.get(text, text)
