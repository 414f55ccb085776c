#include "traceback.h"

#include <frameobject.h>

#include "ref.h"
#include "state.h"

namespace tivok {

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
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                        state.dict, nullptr)));
    }
    // A failure to build the entry must not replace the error being reported.
    PyErr_Clear();
    PyErr_SetRaisedException(exception);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace tivok
