#include "arguments.h"

namespace tivok {

namespace {

// Matches a keyword to a parameter name: by identity first, then, for a
// string, by equality.  -1 with an error set only if a comparison fails.
int names_match(PyObject* keyword, PyObject* parameter) noexcept
{
    if (keyword == parameter) {
        return 1;
    }
    if (!PyUnicode_Check(keyword)) {
        return 0;
    }
    return PyUnicode_Compare(keyword, parameter) == 0;
}

// The value passed for `parameter` by keyword, or NULL.
PyObject* find_keyword(PyObject* parameter, PyObject* kwnames, PyObject* const* kwvalues) noexcept
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; i++) {
        if (PyTuple_GET_ITEM(kwnames, i) == parameter) {
            return kwvalues[i];
        }
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, parameter) == 0) {
            return kwvalues[i];
        }
    }
    return nullptr;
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

// Reports the first keyword, in call order, that names no parameter left for
// keywords: a parameter already given by position, or none at all.
int raise_keyword_error(const Parameters& parameters, Py_ssize_t nargs, PyObject* kwnames) noexcept
{
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
        bool matched = false;
        for (int p = static_cast<int>(nargs); p < parameters.count && !matched; p++) {
            int match = names_match(keyword, *parameters.names[p]);
            if (match < 0) {
                return -1;
            }
            matched = match == 1;
        }
        if (matched) {
            continue;
        }
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                         parameters.function_name);
            return -1;
        }
        for (int p = 0; p < nargs; p++) {
            int match = names_match(keyword, *parameters.names[p]);
            if (match < 0) {
                return -1;
            }
            if (match == 1) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'",
                             parameters.function_name, keyword);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     parameters.function_name, keyword);
        return -1;
    }
    return 0;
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
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t unmatched = nkwargs;
    for (Py_ssize_t p = nargs; p < count; p++) {
        PyObject* value = find_keyword(*parameters.names[p], kwnames, kwvalues);
        if (value != nullptr) {
            values[p] = value;
            unmatched--;
        }
        else if (p < required) {
            return raise_count_error(parameters, required, p);
        }
        else {
            values[p] = PyTuple_GET_ITEM(defaults, p - defaults_start);
        }
    }
    if (unmatched > 0) {
        return raise_keyword_error(parameters, nargs, kwnames);
    }
    return 0;
}

}  // namespace tivok
