// What fcportview's queries share: the classes they ask, the conversion of
// array properties to text and of a world wide name's text to hexadecimal
// digits, and the copying of property values into a record's fields.
#pragma once

#include <objbase.h>
#include <oleauto.h>

#include <cstddef>
#include <string>

namespace fcportview {

// Where the queries look: the namespace and the three classes.
struct WmiSource {
    std::string nameSpace = "root\\wmi";
    std::string portClass = "MSFC_FibrePortHBAAttributes";
    std::string fcAdapterClass = "MSFC_FCAdapterHBAAttributes";
    std::string smAdapterClass = "MS_SM_AdapterInformationQuery";
};

// The elements of a one-dimensional array of element type vt, from its lower
// to its upper bound, each as text (booleans "True"/"False"), joined by ", ",
// at most 1000 characters, in one static buffer that the next call reuses.
// An element that cannot be converted gives "## Unable to coerce to
// string.##"; failing bounds or element access give "Error".  The text is also
// written to the debugger output.
const OLECHAR* SafeArrayToText(VARTYPE vt, SAFEARRAY* array);

// The text of an array property: "Too many dimensions" for an array of two or
// more, else SafeArrayToText.
const OLECHAR* ArrayPropertyText(const VARIANT& value);

// The first eight comma-separated pieces of text, each a decimal number of
// which the low eight bits are written as two lower-case hexadecimal digits,
// into field (zero-terminated, cut to size).
void WwnTextToHex(const OLECHAR* text, char* field, size_t size);

// A world wide name property into field: its digits when it is a
// one-dimensional array, else an empty text.
void WwnPropertyToField(const VARIANT& value, char* field, size_t size);
// A string (or a 64-bit integer's decimal text) into field, cut to size; empty for anything else.
void TextPropertyToField(const VARIANT& value, char* field, size_t size);
// A 32-bit integer property; 0 for anything else.
ULONG NumberProperty(const VARIANT& value);

template <size_t N> void WwnPropertyToField(const VARIANT& value, char (&field)[N]) {
    WwnPropertyToField(value, field, N);
}
template <size_t N> void TextPropertyToField(const VARIANT& value, char (&field)[N]) {
    TextPropertyToField(value, field, N);
}

} // namespace fcportview
