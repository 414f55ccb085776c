"""tivok: Qt user-interface building blocks.

``tivok.material`` holds the pure-Python component classes; ``tivok.lazy``
(a compiled extension) builds on them to load large component trees
incrementally.
"""
