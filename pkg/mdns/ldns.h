#pragma once
// The ldns headers, without the macros they leave behind for C compilers.
#include <ldns/ldns.h>

#ifdef bool
#undef bool
#endif
#ifdef true
#undef true
#endif
#ifdef false
#undef false
#endif
