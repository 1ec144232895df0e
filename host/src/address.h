/*
 *  The one way the host's C++ turns a resolved callback into a function
 *  pointer of its kind (oskelExamples.h).
 */
#ifndef OSKEL_HOST_ADDRESS_H
#define OSKEL_HOST_ADDRESS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <oskelExamples.h>

/* An address that went through serialisation (to a worker process, or
   into a saved file) comes back as NULL: refused, with `who` (the R
   function the user called) named, before anything is called. */
template <typename F> F *callback_address(SEXP fn, const char *who)
{
    DL_FUNC f = TYPEOF(fn) == EXTPTRSXP ? R_ExternalPtrAddrFn(fn) : NULL;
    if (f == NULL)
        Rf_error("%s: the callback's address is not valid in this process; "
                 "resolve it again with callback(name)", who);
    /* Through void (*)(void), the generic function pointer type. */
    return reinterpret_cast<F *>(reinterpret_cast<void (*)(void)>(f));
}

#endif
