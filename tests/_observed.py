"""A real render context that lets tests see what is connected to it."""

from tivok.material.component import RenderContext


class ObservedContext(RenderContext):
    """A real render context that keeps the slots connected to ``finished``."""

    made = []

    def __init__(self):
        super().__init__()
        self.finished_slots = []
        ObservedContext.made.append(self)

    def __getattribute__(self, name):
        value = super().__getattribute__(name)
        if name == "finished":
            return ObservedSignal(value, super().__getattribute__("finished_slots"))
        return value


class ObservedSignal:
    def __init__(self, signal, slots):
        self._signal, self._slots = signal, slots

    def connect(self, slot):
        self._slots.append(slot)
        return self._signal.connect(slot)

    def __getattr__(self, name):
        return getattr(self._signal, name)
