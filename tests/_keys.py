"""A dict key whose comparison runs code in the middle of a lookup.

A lookup compares the name it looks for with every stored key of the same
hash that is not an exact str, by calling that key's `__eq__`.  Children
run by _subprocess import this file too.
"""


class CollidingKey(str):
    """A str subclass that hashes like `target` and is equal to nothing;
    once armed, its next comparison disarms it and runs `action`."""

    def __new__(cls, text, target, action):
        key = super().__new__(cls, text)
        key.target, key.action, key.armed = target, action, False
        return key

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
        return False
