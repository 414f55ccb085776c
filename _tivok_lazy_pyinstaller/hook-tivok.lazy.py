# The modules that tivok.lazy imports while it initialises, in its order.
# PyInstaller follows their own imports from here.  tests/test_pyinstaller_hook.py
# checks the list against what the body imports.
hiddenimports = [
    "time",
    "typing",
    "PySide6.QtCore",
    "PySide6.QtWidgets",
    "tivok.material.component",
    "tivok.material.scroll_bar",
    "tivok.material.box",
    "tivok.material.container",
    "tivok.material.stack",
    "tivok.material.masonry",
    "tivok.material.collapse",
    "tivok.material.grid",
    "tivok.material.section",
    "tivok.material.paper",
    "tivok.material.tabs",
    "tivok.material.tab",
]
