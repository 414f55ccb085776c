/* The configuration of CPython 3.13 for 64-bit Windows, as an extension
 * module built by a MinGW-w64 toolchain (zig c++ -target x86_64-windows-gnu)
 * sees it: the values of the interpreter that python.org ships for Windows,
 * an MSVC build linked to python313.dll and the Universal C Runtime.
 *
 * Only what the public headers read from the configuration is here.  Put its
 * folder in place of the interpreter's own pyconfig.h (tools/link-check.py
 * does so): Python.h includes "pyconfig.h" from its own folder first.
 */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this configuration is for x86_64 Windows"
#endif

#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD

/* python313.dll: the API is imported, the module's init function exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64: long stays 32 bits wide. */
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF__BOOL 1
#define SIZEOF_WCHAR_T 2
#define HAVE_USABLE_WCHAR_T
/* MSVC's long double is a double, and so is its largest alignment. */
#define SIZEOF_LONG_DOUBLE 8
#define ALIGNOF_MAX_ALIGN_T 8

/* Py_ssize_t is the signed type of a pointer's width, as CPython defines it
 * for Windows; MinGW's ssize_t is that type. */
#define HAVE_SSIZE_T 1

#define HAVE_WCHAR_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_LARGEFILE_SUPPORT
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1
#define WITH_MIMALLOC 1

#endif /* Py_CONFIG_H */
