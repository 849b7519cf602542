// Drive paths on the machine.  A program written for Windows names some of
// its files by drive ("C:/Program Files/..."); here drive C is the folder C
// of the machine root (OSTREL_MACHINE), so such a file is
// <machine root>/C/Program Files/... and every process of one machine finds
// the same file.
#pragma once

#include "windows.h"

OSTREL_EXTERN_C_BEGIN

// Maps a drive path to its place on the machine, as GetFullPathNameA reports
// its result: the length copied (without the terminating zero) when the
// buffer holds it; the size needed (with the zero) when it does not, the
// buffer then untouched; 0 on failure, with the last error set.
//
// The path starts with a drive letter, a colon and a separator; '/' and '\'
// both separate.  The letter becomes upper case, empty and "." components
// are dropped.  A path without a drive (or a drive-relative one, "C:x") and a
// ".." component, which could leave the drive's folder, are refused with
// ERROR_INVALID_NAME; a null path with ERROR_INVALID_PARAMETER.
DWORD WINAPI MapDrivePathA(LPCSTR lpDrivePath, DWORD nBufferLength, LPSTR lpBuffer);

OSTREL_EXTERN_C_END
