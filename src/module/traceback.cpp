#include "traceback.h"

#include <frameobject.h>

#include "globals.h"
#include "internals.h"
#include "ref.h"
#include "state.h"

namespace tivok {

namespace {

// A frame for the entry, which never runs, with the module's dict as its
// globals.  PyFrame_New looks names up in the globals it is given: it gets
// the module's dict only when those lookups compare strs alone, else an
// empty dict, whose place the module's dict then takes.  Either way no code
// runs, as none runs when a Python function with these globals fails.
Ref new_frame(PyCodeObject* code) noexcept
{
    if (keys_are_exact_strs(state.dict)) {
        return Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), code, state.dict, nullptr)));
    }
    Ref empty = Ref::steal(PyDict_New());
    if (!empty) {
        return Ref();
    }
    Ref frame = Ref::steal(
        reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, empty.get(), nullptr)));
    if (frame) {
        internals::set_frame_globals(reinterpret_cast<PyFrameObject*>(frame.get()), state.dict);
    }
    return frame;
}

}  // namespace

void add_traceback(const char* funcname, int line) noexcept
{
    // The code object must be made with no exception pending; the frame never
    // runs, so the entry's line is the code object's first line.
    PyObject* exception = PyErr_GetRaisedException();
    const char* filename = PyUnicode_AsUTF8(state.source_path);
    Ref code;
    Ref frame;
    if (filename != nullptr) {
        code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, line)));
    }
    if (code) {
        frame = new_frame(reinterpret_cast<PyCodeObject*>(code.get()));
    }
    // A failure to build the entry must not replace the error being reported.
    PyErr_Clear();
    PyErr_SetRaisedException(exception);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace tivok
