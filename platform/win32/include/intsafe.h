// Checked integer arithmetic and conversions: each stores the result and
// returns S_OK, or stores 0 and returns INTSAFE_E_ARITHMETIC_OVERFLOW when
// the result does not fit.
#pragma once

#include "windows.h"

// The cast matters: as a 64-bit long the literal is a positive number, and as a 32-bit HRESULT it
// is negative, which is what FAILED() tests. Its parts are the failure bit (0x80000000), the Win32
// facility 7 (0x00070000) and the error code 0x216, which is 534.
#define INTSAFE_E_ARITHMETIC_OVERFLOW ((HRESULT)0x80070216L) // from ERROR_ARITHMETIC_OVERFLOW

// This is the same type as ULONGLONG, so the DWordLong and ULongLong functions accept each other's
// result pointers without a cast.
typedef ULONGLONG DWORDLONG;

// Check and Compute are expressions over the parameter names a and b, pasted into the body. Check
// runs first, so Compute is evaluated on operands whose result fits. The operands are copies, so
// result may point at a variable that was also passed in, as in UIntAdd(x, y, &x). It must not be
// null, since both branches write through it. A stored 0 does not by itself mean failure, as 5 - 5
// stores it with S_OK; the HRESULT decides.
#define OSTREL_INTSAFE_BINARY(Name, Type, Max, Check, Compute)                                               \
    static __inline HRESULT Name(Type a, Type b, Type* result) {                                             \
        if (Check) {                                                                                         \
            *result = 0;                                                                                     \
            return INTSAFE_E_ARITHMETIC_OVERFLOW;                                                            \
        }                                                                                                    \
        *result = (Type)(Compute);                                                                           \
        return S_OK;                                                                                         \
    }
// Each test is arranged so that it cannot wrap itself. For USHORT, 65000 + 535 passes because
// 65000 is not above 65535 - 535, while 65000 + 536 fails. For products, 300 * 218 passes because
// 65535 / 218 is 300, while 300 * 219 fails because 65535 / 219 is 299. The b != 0 test guards the
// division, and a zero factor goes on to store 0.
#define OSTREL_INTSAFE_UNSIGNED(Prefix, Type, Max)                                                           \
    OSTREL_INTSAFE_BINARY(Prefix##Add, Type, Max, a > (Type)(Max)-b, a + b)                                  \
    OSTREL_INTSAFE_BINARY(Prefix##Sub, Type, Max, a < b, a - b)                                              \
    OSTREL_INTSAFE_BINARY(Prefix##Mult, Type, Max, b != 0 && a > (Type)(Max) / b, a * b)

// The prefix is joined to the operation, so this line defines UShortAdd, UShortSub and UShortMult.
// The last argument must be the largest value of the type, or sums and products that fit would be
// refused.
OSTREL_INTSAFE_UNSIGNED(UShort, USHORT, 0xFFFF)
OSTREL_INTSAFE_UNSIGNED(UInt, UINT, 0xFFFFFFFFu)
OSTREL_INTSAFE_UNSIGNED(ULong, ULONG, 0xFFFFFFFFu)
OSTREL_INTSAFE_UNSIGNED(DWord, DWORD, 0xFFFFFFFFu)
OSTREL_INTSAFE_UNSIGNED(ULongLong, ULONGLONG, 0xFFFFFFFFFFFFFFFFull)
OSTREL_INTSAFE_UNSIGNED(DWordLong, DWORDLONG, 0xFFFFFFFFFFFFFFFFull)
OSTREL_INTSAFE_UNSIGNED(SizeT, SIZE_T, 0xFFFFFFFFFFFFFFFFull)
OSTREL_INTSAFE_UNSIGNED(ULongPtr, ULONG_PTR, 0xFFFFFFFFFFFFFFFFull)
OSTREL_INTSAFE_UNSIGNED(DWordPtr, DWORD_PTR, 0xFFFFFFFFFFFFFFFFull)

#define OSTREL_INTSAFE_NARROW(Name, From, To, Max)                                                           \
    static __inline HRESULT Name(From value, To* result) {                                                   \
        if (value > (From)(Max)) {                                                                           \
            *result = 0;                                                                                     \
            return INTSAFE_E_ARITHMETIC_OVERFLOW;                                                            \
        }                                                                                                    \
        *result = (To)value;                                                                                 \
        return S_OK;                                                                                         \
    }
#define OSTREL_INTSAFE_SIGNED_TO_UNSIGNED(Name, From, To, Max)                                               \
    static __inline HRESULT Name(From value, To* result) {                                                   \
        if (value < 0 || (ULONGLONG)value > (ULONGLONG)(Max)) {                                              \
            *result = 0;                                                                                     \
            return INTSAFE_E_ARITHMETIC_OVERFLOW;                                                            \
        }                                                                                                    \
        *result = (To)value;                                                                                 \
        return S_OK;                                                                                         \
    }

OSTREL_INTSAFE_NARROW(ULongToUShort, ULONG, USHORT, 0xFFFF)
OSTREL_INTSAFE_NARROW(DWordToUShort, DWORD, USHORT, 0xFFFF)
OSTREL_INTSAFE_NARROW(ULongToUChar, ULONG, UCHAR, 0xFF)
OSTREL_INTSAFE_NARROW(ULongLongToULong, ULONGLONG, ULONG, 0xFFFFFFFFu)
OSTREL_INTSAFE_NARROW(ULongLongToDWord, ULONGLONG, DWORD, 0xFFFFFFFFu)
OSTREL_INTSAFE_NARROW(ULongLongToUInt, ULONGLONG, UINT, 0xFFFFFFFFu)
OSTREL_INTSAFE_NARROW(SizeTToULong, SIZE_T, ULONG, 0xFFFFFFFFu)
OSTREL_INTSAFE_NARROW(SizeTToDWord, SIZE_T, DWORD, 0xFFFFFFFFu)
OSTREL_INTSAFE_NARROW(SizeTToUInt, SIZE_T, UINT, 0xFFFFFFFFu)
OSTREL_INTSAFE_SIGNED_TO_UNSIGNED(IntToUInt, INT, UINT, 0xFFFFFFFFu)
OSTREL_INTSAFE_SIGNED_TO_UNSIGNED(IntToULong, INT, ULONG, 0xFFFFFFFFu)
OSTREL_INTSAFE_SIGNED_TO_UNSIGNED(LongToULong, LONG, ULONG, 0xFFFFFFFFu)
OSTREL_INTSAFE_SIGNED_TO_UNSIGNED(LongToDWord, LONG, DWORD, 0xFFFFFFFFu)
OSTREL_INTSAFE_SIGNED_TO_UNSIGNED(LongLongToULong, LONGLONG, ULONG, 0xFFFFFFFFu)

#undef OSTREL_INTSAFE_SIGNED_TO_UNSIGNED
#undef OSTREL_INTSAFE_NARROW
#undef OSTREL_INTSAFE_UNSIGNED
#undef OSTREL_INTSAFE_BINARY
