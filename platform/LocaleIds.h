#pragma once

#include <QtGlobal>

// The current locale in Windows numbers, for reports read by a service that knows
// only those: the system and user default locale ids (LCID) and the ANSI code page.
//
// On Linux one process has one locale, taken from the environment the way the C
// library takes its character type (LC_ALL, else LC_CTYPE, else LANG; the first that
// is set and not empty); it stands for both the system and the user locale. A
// language with a territory that is not listed gets its language's main numbers. The
// "C" and "POSIX" locales, no locale at all and unknown languages give US English
// (1033, 1033, 1252), the default of a Windows installation.
struct LocaleIds {
    quint32 systemLocale;
    quint32 userLocale;
    quint32 ansiCodePage;

    static LocaleIds current();
};
