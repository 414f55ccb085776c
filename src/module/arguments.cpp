#include "arguments.h"

namespace tivok {

namespace {

// Whether two names are the same string, compared by their text alone: no
// keyword's own `__eq__` runs.
bool same_text(PyObject* keyword, PyObject* name) noexcept
{
    return PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, name) == 0;
}

// The position of the keyword passed for `parameter`, or -1: identity first,
// then string equality.
Py_ssize_t find_keyword(PyObject* parameter, PyObject* kwnames) noexcept
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; i++) {
        if (PyTuple_GET_ITEM(kwnames, i) == parameter) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        if (same_text(PyTuple_GET_ITEM(kwnames, i), parameter)) {
            return i;
        }
    }
    return -1;
}

int raise_count_error(const Parameters& parameters, Py_ssize_t required, Py_ssize_t given) noexcept
{
    const char* bound = "exactly";
    Py_ssize_t expected = parameters.count;
    if (required != parameters.count) {
        bound = given < required ? "at least" : "at most";
        expected = given < required ? required : parameters.count;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 parameters.function_name, bound, expected, expected == 1 ? "" : "s", given);
    return -1;
}

// Whether `keyword` names one of the parameters: by identity, then by string
// equality, as the keywords are matched to the parameters.
bool names_a_parameter(const Parameters& parameters, PyObject* keyword) noexcept
{
    for (int p = 0; p < parameters.count; p++) {
        if (keyword == *parameters.names[p]) {
            return true;
        }
    }
    for (int p = 0; p < parameters.count; p++) {
        if (same_text(keyword, *parameters.names[p])) {
            return true;
        }
    }
    return false;
}

// Reports a keyword that no parameter took: every parameter it could name
// already has its value (given by position, or by another keyword of the same
// name), or it names none.
int raise_keyword_error(const Parameters& parameters, PyObject* keyword) noexcept
{
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                     parameters.function_name);
        return -1;
    }
    if (names_a_parameter(parameters, keyword)) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     parameters.function_name, keyword);
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 parameters.function_name, keyword);
    return -1;
}

// The first keyword, in call order, that is not among the `ntaken` taken ones.
PyObject* first_keyword_left(PyObject* kwnames, const Py_ssize_t* taken, int ntaken) noexcept
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; i++) {
        bool is_taken = false;
        for (int t = 0; t < ntaken && !is_taken; t++) {
            is_taken = taken[t] == i;
        }
        if (!is_taken) {
            return PyTuple_GET_ITEM(kwnames, i);
        }
    }
    return nullptr;
}

}  // namespace

int bind_arguments(const Parameters& parameters, PyObject* defaults, PyObject* const* args,
                   size_t nargsf, PyObject* kwnames, PyObject** values) noexcept
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkwargs = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);

    if (parameters.kind == Parameters::Kind::None) {
        if (nkwargs > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments",
                         parameters.function_name);
            return -1;
        }
        if (nargs > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                         parameters.function_name, nargs);
            return -1;
        }
        return 0;
    }

    Py_ssize_t count = parameters.count;
    Py_ssize_t ndefaults = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
    if (ndefaults > count) {
        ndefaults = count;
    }
    Py_ssize_t required = count - ndefaults;
    // The default for parameter p is defaults[p - (count - ndefaults_in_tuple)].
    Py_ssize_t defaults_start = count - (defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults));

    if (nargs > count || (nkwargs == 0 && nargs < required)) {
        return raise_count_error(parameters, required, nargs);
    }
    for (Py_ssize_t p = 0; p < nargs; p++) {
        values[p] = args[p];
    }
    if (nkwargs == 0) {
        for (Py_ssize_t p = nargs; p < count; p++) {
            values[p] = PyTuple_GET_ITEM(defaults, p - defaults_start);
        }
        return 0;
    }

    // Parameters not given by position are taken from the keywords in order;
    // a missing required one is reported with the number of those before it.
    // Each parameter takes one keyword; any keyword left over is an error,
    // even one that names a parameter which another keyword already filled.
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t taken[kMaxParameters];
    int ntaken = 0;
    for (Py_ssize_t p = nargs; p < count; p++) {
        Py_ssize_t k = find_keyword(*parameters.names[p], kwnames);
        if (k >= 0) {
            values[p] = kwvalues[k];
            taken[ntaken++] = k;
        }
        else if (p < required) {
            return raise_count_error(parameters, required, p);
        }
        else {
            values[p] = PyTuple_GET_ITEM(defaults, p - defaults_start);
        }
    }
    if (ntaken < nkwargs) {
        return raise_keyword_error(parameters, first_keyword_left(kwnames, taken, ntaken));
    }
    return 0;
}

}  // namespace tivok
