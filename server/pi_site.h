// Call sites of the trace writer: each tests its bit of the flag word before
// it builds a message, and hands the writer its arguments as machine words.
#pragma once

#include "pi_conf.h"
#include "pi_trace.h"

#include <cstdint>
#include <type_traits>

namespace pi_site {
inline uintptr_t word(const char* text) {
    return reinterpret_cast<uintptr_t>(text);
}
inline uintptr_t word(const void* address) {
    return reinterpret_cast<uintptr_t>(address);
}
template <typename T>
requires std::is_integral_v<T> || std::is_enum_v<T>
inline uintptr_t word(T value) {
    return static_cast<uintptr_t>(value);
}

template <typename T> inline uintptr_t word(const pi_setting<T>& value) {
    return word(value.get());
}

template <typename... A> inline void put(uint32_t bit, int kind, const char* format, A... a) {
    static_assert(sizeof...(A) <= 5, "the writer takes at most five arguments");
    if (pi_trace_on(bit))
        pi_trace_write(kind, format, static_cast<int>(sizeof...(A)), word(a)...);
}
} // namespace pi_site

// Detailed messages (the flag word's 0x80).
inline constexpr uint32_t PI_TRACE_DETAIL_BIT = 0x80;

// A routine's entry line (0x10), a normal message (0x40), a detailed one (0x80).
template <typename... A> inline void pi_entry(const char* format, A... a) {
    pi_site::put(DD_TRACE_ENTRY, PI_TRACE_ENTRY, format, a...);
}
template <typename... A> inline void pi_debug(const char* format, A... a) {
    pi_site::put(DD_TRACE_DEBUG, PI_TRACE_MESSAGE, format, a...);
}
template <typename... A> inline void pi_detail(const char* format, A... a) {
    pi_site::put(PI_TRACE_DETAIL_BIT, PI_TRACE_MESSAGE, format, a...);
}

// Records the caller's place in the trace point list.
#define PI_TRACE_POINT(file) pi_trace_point(file, __LINE__)
