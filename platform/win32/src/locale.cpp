// The thread locale: an identifier kept per thread, which programs save, set
// and restore around work that should not depend on the user's settings.
// Nothing on this machine formats text by it.
#include "win32_internal.h"

namespace {

thread_local LCID threadLocale = LOCALE_SYSTEM_DEFAULT;

} // namespace

extern "C" {

LCID GetThreadLocale(void) {
    return threadLocale;
}

BOOL SetThreadLocale(LCID Locale) {
    threadLocale = Locale;
    return TRUE;
}

} // extern "C"
