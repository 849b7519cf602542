// Integer types of fixed width and of the width of a pointer, with their
// 64-bit Windows sizes: the *_PTR types, SIZE_T and SSIZE_T and HALF_PTR
// hold a pointer, a size or half of one; windows.h asserts each size.
//
// The 64-bit types are __int64 (long long) as on Windows, so that an
// "unsigned __int64" and a ULONGLONG or UINT64 are one type and their
// pointers convert without a cast. The pointer-sized types stay those of
// size_t and uintptr_t (long here), so SIZE_T is size_t as on Windows.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#endif
#include <stdint.h>

// The compiler's sized integer keywords ("unsigned __int64" works too).
#define __int8 char
#define __int16 short
#define __int32 int
#define __int64 long long

typedef int8_t INT8, *PINT8;
typedef int16_t INT16, *PINT16;
typedef int32_t INT32, *PINT32;
typedef uint8_t UINT8, *PUINT8;
typedef uint16_t UINT16, *PUINT16;
typedef uint32_t UINT32, *PUINT32;
typedef int32_t LONG32, *PLONG32;
typedef uint32_t ULONG32, *PULONG32;
typedef uint32_t DWORD32, *PDWORD32;
// __extension__: long long is not C89, and the headers compile there too.
__extension__ typedef signed __int64 INT64, *PINT64;
__extension__ typedef unsigned __int64 UINT64, *PUINT64;
__extension__ typedef signed __int64 LONG64, *PLONG64;
__extension__ typedef unsigned __int64 ULONG64, *PULONG64;
__extension__ typedef unsigned __int64 DWORD64, *PDWORD64;

typedef int64_t INT_PTR, *PINT_PTR;
typedef uint64_t UINT_PTR, *PUINT_PTR;
typedef int64_t LONG_PTR, *PLONG_PTR;
typedef uint64_t ULONG_PTR, *PULONG_PTR;
typedef int32_t HALF_PTR, *PHALF_PTR;
typedef uint32_t UHALF_PTR, *PUHALF_PTR;
typedef ULONG_PTR DWORD_PTR, *PDWORD_PTR;
typedef ULONG_PTR SIZE_T, *PSIZE_T;
typedef LONG_PTR SSIZE_T, *PSSIZE_T;
typedef ULONG_PTR KAFFINITY, *PKAFFINITY;

#define MAXUINT_PTR (~((UINT_PTR)0))
#define MAXINT_PTR ((INT_PTR)(MAXUINT_PTR >> 1))
#define MININT_PTR (~MAXINT_PTR)
#define MAXULONG_PTR (~((ULONG_PTR)0))
#define MAXLONG_PTR ((LONG_PTR)(MAXULONG_PTR >> 1))
#define MINLONG_PTR (~MAXLONG_PTR)
#define MAXUHALF_PTR ((UHALF_PTR)~0)
#define MAXHALF_PTR ((HALF_PTR)(MAXUHALF_PTR >> 1))
#define MINHALF_PTR (~MAXHALF_PTR)
#define MAXSIZE_T ((SIZE_T) ~((SIZE_T)0))
#define MAXSSIZE_T ((SSIZE_T)(MAXSIZE_T >> 1))
#define MINSSIZE_T ((SSIZE_T)~MAXSSIZE_T)
