// The C runtime's text-neutral names. Without _UNICODE each is the narrow
// routine it names on Windows (_tcslen is strlen, _tprintf printf, _tmain
// main), _TCHAR is char and _T("x") is "x".
//
// With _UNICODE, _TCHAR is WCHAR and _T("x") is u"x", but the wide routines
// cannot be had: this machine's wchar_t is 32 bits wide, not WCHAR, and no
// program is started at wmain. A routine below used in such a build stops
// the compiler with its name and why, rather than reading WCHAR text as
// wchar_t. (windows.h's TCHAR and TEXT follow UNICODE instead, as on
// Windows; a program defines both or neither.)
//
// Among the routines only those with the same meaning as on Windows are
// here: not _sntprintf (Windows' _snprintf ends its text differently), not
// the _s forms, not the multibyte ones.
#pragma once

#ifdef __cplusplus
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#ifdef _UNICODE
#ifdef __cplusplus
typedef char16_t _TCHAR;
#else
typedef uint16_t _TCHAR; // what u"" gives in C
#endif
typedef _TCHAR _TSCHAR;
typedef _TCHAR _TUCHAR;
typedef _TCHAR _TXCHAR;
typedef uint16_t _TINT;
#define __T(text) u##text
#define OSTREL_TCHAR_PRAGMA_(text) _Pragma(#text)
#define OSTREL_TCHAR_TEXT_(...) #__VA_ARGS__
#define OSTREL_TCHAR_PRAGMA(text) OSTREL_TCHAR_PRAGMA_(text)
// clang-format off
#define OSTREL_TCHAR(name, narrow)                                                                           \
    OSTREL_TCHAR_PRAGMA(GCC error OSTREL_TCHAR_TEXT_(name has no wide form here: WCHAR is not wchar_t,       \
                                                     build without _UNICODE)) narrow
// clang-format on
#else
typedef char _TCHAR;
typedef signed char _TSCHAR;
typedef unsigned char _TUCHAR;
typedef unsigned char _TXCHAR;
typedef int _TINT;
#define __T(text) text
#define OSTREL_TCHAR(name, narrow) narrow
#endif
#define _T(text) __T(text)
#define _TEXT(text) __T(text)

// The program's entry.
#define _tmain OSTREL_TCHAR(_tmain, main)

// Formatted and character input and output.
#define _tprintf OSTREL_TCHAR(_tprintf, printf)
#define _ftprintf OSTREL_TCHAR(_ftprintf, fprintf)
#define _stprintf OSTREL_TCHAR(_stprintf, sprintf)
#define _vtprintf OSTREL_TCHAR(_vtprintf, vprintf)
#define _vftprintf OSTREL_TCHAR(_vftprintf, vfprintf)
#define _vstprintf OSTREL_TCHAR(_vstprintf, vsprintf)
#define _tscanf OSTREL_TCHAR(_tscanf, scanf)
#define _ftscanf OSTREL_TCHAR(_ftscanf, fscanf)
#define _stscanf OSTREL_TCHAR(_stscanf, sscanf)
#define _fgettc OSTREL_TCHAR(_fgettc, fgetc)
#define _gettc OSTREL_TCHAR(_gettc, getc)
#define _gettchar OSTREL_TCHAR(_gettchar, getchar)
#define _ungettc OSTREL_TCHAR(_ungettc, ungetc)
#define _fputtc OSTREL_TCHAR(_fputtc, fputc)
#define _puttc OSTREL_TCHAR(_puttc, putc)
#define _puttchar OSTREL_TCHAR(_puttchar, putchar)
#define _fgetts OSTREL_TCHAR(_fgetts, fgets)
#define _fputts OSTREL_TCHAR(_fputts, fputs)

// Files and the environment.
#define _tfopen OSTREL_TCHAR(_tfopen, fopen)
#define _tfreopen OSTREL_TCHAR(_tfreopen, freopen)
#define _tremove OSTREL_TCHAR(_tremove, remove)
#define _trename OSTREL_TCHAR(_trename, rename)
#define _tperror OSTREL_TCHAR(_tperror, perror)
#define _tgetenv OSTREL_TCHAR(_tgetenv, getenv)
#define _tsystem OSTREL_TCHAR(_tsystem, system)

// Strings. _tcsicmp and _tcsnicmp compare without case as Windows' do, by
// the lower-case forms of the characters.
#define _tcslen OSTREL_TCHAR(_tcslen, strlen)
#define _tcscpy OSTREL_TCHAR(_tcscpy, strcpy)
#define _tcsncpy OSTREL_TCHAR(_tcsncpy, strncpy)
#define _tcscat OSTREL_TCHAR(_tcscat, strcat)
#define _tcsncat OSTREL_TCHAR(_tcsncat, strncat)
#define _tcscmp OSTREL_TCHAR(_tcscmp, strcmp)
#define _tcsncmp OSTREL_TCHAR(_tcsncmp, strncmp)
#define _tcsicmp OSTREL_TCHAR(_tcsicmp, strcasecmp)
#define _tcsnicmp OSTREL_TCHAR(_tcsnicmp, strncasecmp)
#define _tcscoll OSTREL_TCHAR(_tcscoll, strcoll)
#define _tcsxfrm OSTREL_TCHAR(_tcsxfrm, strxfrm)
#define _tcschr OSTREL_TCHAR(_tcschr, strchr)
#define _tcsrchr OSTREL_TCHAR(_tcsrchr, strrchr)
#define _tcsstr OSTREL_TCHAR(_tcsstr, strstr)
#define _tcspbrk OSTREL_TCHAR(_tcspbrk, strpbrk)
#define _tcsspn OSTREL_TCHAR(_tcsspn, strspn)
#define _tcscspn OSTREL_TCHAR(_tcscspn, strcspn)
#define _tcstok OSTREL_TCHAR(_tcstok, strtok)

// Numbers from text.
#define _tcstol OSTREL_TCHAR(_tcstol, strtol)
#define _tcstoul OSTREL_TCHAR(_tcstoul, strtoul)
#define _tcstoi64 OSTREL_TCHAR(_tcstoi64, strtoll)
#define _tcstoui64 OSTREL_TCHAR(_tcstoui64, strtoull)
#define _tcstod OSTREL_TCHAR(_tcstod, strtod)
#define _ttoi OSTREL_TCHAR(_ttoi, atoi)
#define _ttol OSTREL_TCHAR(_ttol, atol)
#define _ttoi64 OSTREL_TCHAR(_ttoi64, atoll)
#define _ttof OSTREL_TCHAR(_ttof, atof)
#define _tstoi OSTREL_TCHAR(_tstoi, atoi)
#define _tstol OSTREL_TCHAR(_tstol, atol)
#define _tstoi64 OSTREL_TCHAR(_tstoi64, atoll)

// Character classes.
#define _istalnum OSTREL_TCHAR(_istalnum, isalnum)
#define _istalpha OSTREL_TCHAR(_istalpha, isalpha)
#define _istcntrl OSTREL_TCHAR(_istcntrl, iscntrl)
#define _istdigit OSTREL_TCHAR(_istdigit, isdigit)
#define _istgraph OSTREL_TCHAR(_istgraph, isgraph)
#define _istlower OSTREL_TCHAR(_istlower, islower)
#define _istprint OSTREL_TCHAR(_istprint, isprint)
#define _istpunct OSTREL_TCHAR(_istpunct, ispunct)
#define _istspace OSTREL_TCHAR(_istspace, isspace)
#define _istupper OSTREL_TCHAR(_istupper, isupper)
#define _istxdigit OSTREL_TCHAR(_istxdigit, isxdigit)
#define _totlower OSTREL_TCHAR(_totlower, tolower)
#define _totupper OSTREL_TCHAR(_totupper, toupper)
