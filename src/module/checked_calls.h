// The checking build's count of C-API calls that may run Python code
// (decisions.h): included last by the files that take or use fast-path
// decisions, it makes each such call advance the count first.  A dict
// lookup advances it only when a key of the dict or the key looked up is not
// an exact str, since only then does a lookup compare by calling code.
#pragma once

#include "decisions.h"

#if defined(TIVOK_CHECK_DECISIONS)

#include "globals.h"

namespace tivok::decisions {

inline void before_dict_lookup(PyObject* dict, PyObject* key) noexcept
{
    if (!PyUnicode_CheckExact(key) || !keys_are_exact_strs(dict)) {
        code_may_run();
    }
}

}  // namespace tivok::decisions

#define TIVOK_MAY_RUN_CODE(call) (::tivok::decisions::code_may_run(), call)
#define PyObject_GetAttr(...) TIVOK_MAY_RUN_CODE(PyObject_GetAttr(__VA_ARGS__))
#define PyObject_GetOptionalAttr(...) TIVOK_MAY_RUN_CODE(PyObject_GetOptionalAttr(__VA_ARGS__))
#define PyObject_IsTrue(...) TIVOK_MAY_RUN_CODE(PyObject_IsTrue(__VA_ARGS__))
#define PyObject_Size(...) TIVOK_MAY_RUN_CODE(PyObject_Size(__VA_ARGS__))
#define PyObject_GetIter(...) TIVOK_MAY_RUN_CODE(PyObject_GetIter(__VA_ARGS__))
#define PyIter_Next(...) TIVOK_MAY_RUN_CODE(PyIter_Next(__VA_ARGS__))
#define PyObject_IsInstance(...) TIVOK_MAY_RUN_CODE(PyObject_IsInstance(__VA_ARGS__))
#define PyObject_Vectorcall(...) TIVOK_MAY_RUN_CODE(PyObject_Vectorcall(__VA_ARGS__))
#define PyObject_Call(...) TIVOK_MAY_RUN_CODE(PyObject_Call(__VA_ARGS__))
#define PyNumber_Add(...) TIVOK_MAY_RUN_CODE(PyNumber_Add(__VA_ARGS__))
#define PyNumber_InPlaceAdd(...) TIVOK_MAY_RUN_CODE(PyNumber_InPlaceAdd(__VA_ARGS__))
#define PyObject_ClearWeakRefs(...) TIVOK_MAY_RUN_CODE(PyObject_ClearWeakRefs(__VA_ARGS__))
#define PyDict_GetItemRef(dict, key, result) \
    (::tivok::decisions::before_dict_lookup(dict, key), PyDict_GetItemRef(dict, key, result))

#endif
