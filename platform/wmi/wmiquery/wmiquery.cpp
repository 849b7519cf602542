// wmiquery: the machine's WMI command.
//   wmiquery [-n NAMESPACE] "SELECT * FROM CLASS"   the instances, property by property
//   wmiquery watch [-n NAMESPACE] CLASS SECONDS      a refresher's instances, once a second
//   wmiquery define FILE                             classes of COM providers into the repository
//   wmiquery undefine NAMESPACE CLASS                one out of it
//   wmiquery --help                                  this usage, on standard output
// Every failure is one line "wmiquery: <Call>: 0x%08X (<cause>)" and exit
// status 1; a wrong command line prints the usage on standard error and exits 2.
#include <objbase.h>
#include <oleauto.h>
#include <ostrelwmi.h>
#include <wbemidl.h>

#include "machine_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Run prints this text on standard output for --help and Usage prints it on standard error, so a
// change to the command line's forms has to be made here once.
constexpr char kUsage[] = "usage: wmiquery [-n NAMESPACE] \"SELECT * FROM CLASS\"\n"
                          "       wmiquery watch [-n NAMESPACE] CLASS SECONDS\n"
                          "       wmiquery define FILE\n"
                          "       wmiquery undefine NAMESPACE CLASS\n";

// A failed call: its name, its result, and what the caller knows of its cause
// (the file, the definition's line), or "" to say what the result means.
struct Failure {
    // The call's name doubles as the success mark: {nullptr, S_OK} means nothing failed, and
    // callers test this field, not hr. A failure path must therefore name a call, or Run would
    // take it for success and exit with 0.
    const char* call;
    HRESULT hr;
    std::string cause;
};

// What the results a query, a refresher or the repository can give mean here.
struct Meaning {
    HRESULT hr;
    const char* name;
    const char* text;
};

// Cause searches from the top and takes the first row with the code, so a code needs one row.
// WBEM_E_OUT_OF_MEMORY and E_OUTOFMEMORY are different numbers and have a row each. A code without
// a row still gets a text, through FormatMessageA.
constexpr Meaning kMeanings[] = {
    {WBEM_E_FAILED, "WBEM_E_FAILED", "the class's provider failed"},
    {WBEM_E_NOT_FOUND, "WBEM_E_NOT_FOUND", "no such object"},
    {WBEM_E_ACCESS_DENIED, "WBEM_E_ACCESS_DENIED", "access denied"},
    {WBEM_E_PROVIDER_FAILURE, "WBEM_E_PROVIDER_FAILURE", "the class's provider failed"},
    {WBEM_E_TYPE_MISMATCH, "WBEM_E_TYPE_MISMATCH", "a value of the wrong type"},
    {WBEM_E_OUT_OF_MEMORY, "WBEM_E_OUT_OF_MEMORY", "out of memory"},
    {WBEM_E_INVALID_PARAMETER, "WBEM_E_INVALID_PARAMETER", "a parameter of the call is wrong"},
    {WBEM_E_NOT_AVAILABLE, "WBEM_E_NOT_AVAILABLE", "the resource is not available"},
    {WBEM_E_NOT_SUPPORTED, "WBEM_E_NOT_SUPPORTED",
     "the class's provider does not offer this (watch needs a high-performance provider)"},
    {WBEM_E_INVALID_NAMESPACE, "WBEM_E_INVALID_NAMESPACE", "no such namespace"},
    {WBEM_E_INVALID_CLASS, "WBEM_E_INVALID_CLASS", "no such class in the namespace"},
    {WBEM_E_PROVIDER_NOT_FOUND, "WBEM_E_PROVIDER_NOT_FOUND", "the class names no provider"},
    {WBEM_E_INVALID_PROVIDER_REGISTRATION, "WBEM_E_INVALID_PROVIDER_REGISTRATION",
     "the class's provider is registered wrongly"},
    {WBEM_E_PROVIDER_LOAD_FAILURE, "WBEM_E_PROVIDER_LOAD_FAILURE",
     "the class's provider is not registered (regsvr MODULE) or its module cannot be loaded"},
    {WBEM_E_INVALID_QUERY, "WBEM_E_INVALID_QUERY", "the query is not of the form \"SELECT * FROM CLASS\""},
    {WBEM_E_INVALID_QUERY_TYPE, "WBEM_E_INVALID_QUERY_TYPE", "only WQL queries are taken"},
    {WBEM_E_ALREADY_EXISTS, "WBEM_E_ALREADY_EXISTS", "it exists already"},
    {WBEM_E_INVALID_SYNTAX, "WBEM_E_INVALID_SYNTAX", "the definition file is not well formed"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", "the class of the COM object is not registered"},
    {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED", "COM is not initialised"},
    {E_NOINTERFACE, "E_NOINTERFACE", "the object lacks the interface"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "out of memory"},
};

// The cause of a failure as one phrase: the caller's, else the result's name
// and meaning; a failure of the provider while no machine runs says so.
std::string Cause(const Failure& f) {
    if (!f.cause.empty())
        return f.cause;
    for (const Meaning& m : kMeanings) {
        if (m.hr != f.hr)
            continue;
        std::string text = std::string(m.name) + ": " + m.text;
        // The machine is looked for only after a call has failed with one of these two codes, so
        // the check costs nothing on other paths. The code's name stays in front either way; only
        // the explanation after it changes.
        if (f.hr == WBEM_E_FAILED || f.hr == WBEM_E_PROVIDER_FAILURE) {
            const std::string root = simmachine::DefaultMachineRoot();
            if (!simmachine::MachineAnswers(root))
                text = std::string(m.name) + ": no machine is running at " + root +
                       " (start simhost, or set OSTREL_MACHINE)";
        }
        return text;
    }
    // Another result: the system's sentence for it, when it has one.
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(f.hr), 0, text, sizeof(text), nullptr);
    // The system's sentences usually end in a full stop and a line break, which would split the
    // one-line report. Cutting from the end turns "Access is denied.\r\n" into "Access is denied".
    // When there is no sentence, length is 0, the loop does not run and the fixed phrase below is
    // used.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.'))
        --length;
    return length > 0 ? std::string(text, length) : std::string("an unknown result");
}

// Returns the exit status, so that Run and main can pass it straight on.
int Fail(const Failure& f) {
    std::fprintf(stderr, "wmiquery: %s: 0x%08X (%s)\n", f.call, static_cast<unsigned>(f.hr),
                 Cause(f).c_str());
    return 1;
}

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end()); // arguments here are ASCII: names and queries
}

// One output character for each UTF-16 unit: ASCII is kept and anything from 0x80 up becomes '?',
// so a character stored as a surrogate pair shows as two of them.
std::string Narrow(const OLECHAR* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i)
        out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return out;
}

// A null BSTR counts as the empty string by COM convention. The length comes from the BSTR's own
// prefix, not from a search for a NUL.
std::string Narrow(BSTR text) {
    return text == nullptr ? std::string() : Narrow(text, SysStringLen(text));
}

// A BSTR for the length of a call.
struct Bstr {
    // SysAllocString copies the characters, so the temporary from Wide may die at the end of this
    // line. The destructor frees the string, so a Bstr is built where it is used and must not be
    // copied: two copies would free the same string.
    explicit Bstr(const std::string& text) : value(SysAllocString(Wide(text).c_str())) {}
    ~Bstr() { SysFreeString(value); }
    BSTR value;
};

// The pointer is taken by reference and cleared, so a second call on it does nothing. Null is
// accepted, which lets PrintValue call this for array elements that gave no object.
template <class T> void SafeRelease(T*& p) {
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// Declared ahead because PrintObject and PrintValue call each other: a property may hold an object
// whose properties hold further objects, each level indented more deeply.
void PrintObject(IWbemClassObject* object, int indent, std::string* out);

// One value as text: strings quoted when `quote`, arrays in braces,
// embedded objects on the lines after (indented), NULL for no value.
void PrintValue(const VARIANT& v, CIMTYPE type, int indent, bool quote, std::string* out) {
    // The tests run from the special to the general. Null comes first; then the array flag,
    // because an array's vt is the element type with VT_ARRAY added and would match none of the
    // scalar tests; then embedded objects and quoted strings. What is left goes through
    // VariantChangeType.
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) {
        *out += "NULL";
        return;
    }
    if ((v.vt & VT_ARRAY) != 0) {
        // These start as an empty range, so the loops below do not run if the bounds cannot be
        // read. An array without elements has an upper bound one below its lower bound and prints
        // as "{}".
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(v.parray, 1, &lower);
        SafeArrayGetUBound(v.parray, 1, &upper);
        VARTYPE element = v.vt & VT_TYPEMASK;
        if (element == VT_UNKNOWN) {
            *out += "{\n";
            for (LONG i = lower; i <= upper; ++i) {
                // SafeArrayGetElement adds a reference to the object it hands out and
                // QueryInterface adds another, so each round releases both pointers. An element
                // that yields no object still gets its own line, so positions in the output match
                // those in the array.
                IUnknown* unknown = nullptr;
                SafeArrayGetElement(v.parray, &i, &unknown);
                IWbemClassObject* object = nullptr;
                if (unknown != nullptr)
                    unknown->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&object));
                *out += std::string(indent + 2, ' ');
                if (object != nullptr)
                    PrintObject(object, indent + 2, out);
                else
                    *out += "NULL\n";
                SafeRelease(object);
                SafeRelease(unknown);
            }
            *out += std::string(indent, ' ') + "}";
            return;
        }
        *out += "{";
        for (LONG i = lower; i <= upper; ++i) {
            VARIANT e;
            VariantInit(&e);
            // The element is read into a VARIANT so that this function can print it by calling
            // itself. For plain numbers vt has to be set by hand, since SafeArrayGetElement then
            // writes only the value. Strings and nested VARIANTs start as VT_EMPTY, so that
            // nothing is cleared or freed that was never filled.
            e.vt = element;
            if (element == VT_BSTR || element == VT_VARIANT)
                e.vt = VT_EMPTY;
            if (element == VT_VARIANT) {
                SafeArrayGetElement(v.parray, &i, &e);
            } else if (element == VT_BSTR) {
                // SafeArrayGetElement allocates a copy of the string. Placing it in e hands over
                // the ownership, and the VariantClear at the end of the round frees it.
                BSTR s = nullptr;
                SafeArrayGetElement(v.parray, &i, &s);
                e.vt = VT_BSTR;
                e.bstrVal = s;
            } else {
                // The members of the VARIANT's union share one address, so the element's bytes
                // land where the member named by vt will be read, whatever its width up to eight
                // bytes.
                SafeArrayGetElement(v.parray, &i, &e.llVal);
            }
            if (i > lower)
                *out += ", ";
            // The array flag is taken off the CIM type so that the elements compare equal to
            // CIM_STRING below. A string array with a and b therefore prints as {"a", "b"} when
            // quote is set.
            PrintValue(e, type & ~CIM_FLAG_ARRAY, indent, quote, out);
            VariantClear(&e);
        }
        *out += "}";
        return;
    }
    if (v.vt == VT_UNKNOWN) {
        // An embedded object starts on a new line, two columns further in. With indent 2, "  Disk
        // = " loses its last blank, then come a line break, four blanks and the class name, and
        // the object's own properties stand at column 6.
        IWbemClassObject* object = nullptr;
        if (v.punkVal != nullptr)
            v.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&object));
        if (object == nullptr) {
            *out += "NULL";
            return;
        }
        if (!out->empty() && out->back() == ' ')
            out->pop_back(); // "Name =" ends its line
        *out += "\n" + std::string(indent + 2, ' ');
        PrintObject(object, indent + 2, out);
        object->Release();
        out->pop_back(); // the caller ends the line
        return;
    }
    // Only the CIM type string is quoted. WMI also delivers 64-bit integers and date-times as
    // BSTRs, and those fall through to the conversion below and print bare.
    if (v.vt == VT_BSTR && type == CIM_STRING && quote) {
        *out += "\"" + Narrow(v.bstrVal) + "\"";
        return;
    }
    VARIANT text;
    VariantInit(&text);
    // VARIANT_ALPHABOOL makes a boolean print as True or False instead of -1 or 0. The conversion
    // goes into a VARIANT of its own, so v stays untouched and only the new string has to be
    // cleared.
    if (VariantChangeType(&text, &v, VARIANT_ALPHABOOL, VT_BSTR) == S_OK)
        *out += Narrow(text.bstrVal);
    else
        *out += "?";
    VariantClear(&text);
}

// The class name on this line, then each property on its own line.
void PrintObject(IWbemClassObject* object, int indent, std::string* out) {
    // The text always ends in a line break, after the class name or after the last property.
    // PrintValue relies on this when it removes the last character of an embedded object, and
    // Query when it looks for the first line's end.
    VARIANT name;
    VariantInit(&name);
    object->Get(u"__CLASS", 0, &name, nullptr, nullptr);
    *out += Narrow(name.bstrVal) + "\n";
    VariantClear(&name);
    object->BeginEnumeration(0);
    for (;;) {
        BSTR property = nullptr;
        VARIANT value;
        VariantInit(&value);
        CIMTYPE type = 0;
        // The end of the properties is reported as WBEM_S_NO_MORE_DATA, which is a success code,
        // so SUCCEEDED would not stop the loop. Comparing with WBEM_S_NO_ERROR ends it there and
        // on errors alike.
        if (object->Next(0, &property, &value, &type, nullptr) != WBEM_S_NO_ERROR)
            break;
        *out += std::string(indent + 2, ' ') + Narrow(property) + " = ";
        PrintValue(value, type, indent + 2, true, out);
        *out += "\n";
        SysFreeString(property);
        VariantClear(&value);
    }
    object->EndEnumeration();
}

Failure Connect(const std::string& nameSpace, IWbemServices** services) {
    IWbemLocator* locator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&locator));
    if (FAILED(hr))
        return {"CoCreateInstance", hr};
    Bstr resource(nameSpace);
    hr = locator->ConnectServer(resource.value, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services);
    // The locator was needed only to make the connection, so it is released before the result is
    // tested, which covers success and failure with one line.
    locator->Release();
    if (FAILED(hr))
        return {"ConnectServer", hr};
    return {nullptr, S_OK};
}

Failure Query(const std::string& nameSpace, const std::string& query) {
    IWbemServices* services = nullptr;
    Failure f = Connect(nameSpace, &services);
    if (f.call != nullptr)
        return f;
    IEnumWbemClassObject* results = nullptr;
    Bstr language("WQL");
    Bstr text(query);
    HRESULT hr = services->ExecQuery(
        language.value, text.value, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &results);
    services->Release();
    if (FAILED(hr))
        return {"ExecQuery", hr};
    // The whole answer is collected first and printed after the last instance. If Next fails
    // halfway, standard output stays empty and only the error line appears.
    std::string out;
    size_t count = 0;
    for (;;) {
        IWbemClassObject* object = nullptr;
        ULONG returned = 0;
        // One object is asked for at a time, without a time limit. The call may report an error of
        // the query itself, since ExecQuery was told to return immediately. An end without error
        // shows as returned == 0.
        hr = results->Next(WBEM_INFINITE, 1, &object, &returned);
        if (FAILED(hr)) {
            results->Release();
            return {"Next", hr};
        }
        if (returned == 0)
            break;
        VARIANT name;
        VariantInit(&name);
        object->Get(u"__CLASS", 0, &name, nullptr, nullptr);
        // The object is printed into a block of its own so that its first line can be replaced.
        // For the first instance of Disk, the block "Disk\n  Size = 5\n" is cut from its first
        // line break and becomes "Disk[0]\n  Size = 5\n". The count then serves as the total in
        // the last line.
        std::string block;
        PrintObject(object, 0, &block);
        // "CLASS[i]" in place of the class name alone.
        out += Narrow(name.bstrVal) + "[" + std::to_string(count++) + "]" + block.substr(block.find('\n'));
        VariantClear(&name);
        object->Release();
    }
    results->Release();
    out += std::to_string(count) + " instances\n";
    std::fputs(out.c_str(), stdout);
    return {nullptr, S_OK};
}

Failure Watch(const std::string& nameSpace, const std::string& className, int seconds) {
    IWbemServices* services = nullptr;
    Failure f = Connect(nameSpace, &services);
    if (f.call != nullptr)
        return f;
    IWbemClassObject* classObject = nullptr;
    Bstr name(className);
    HRESULT hr = services->GetObject(name.value, 0, nullptr, &classObject, nullptr);
    if (FAILED(hr)) {
        services->Release();
        return {"GetObject", hr};
    }
    // The key properties, so each line leads with them.
    std::vector<std::u16string> keys, others;
    SAFEARRAY* names = nullptr;
    SAFEARRAY* keyNames = nullptr;
    classObject->GetNames(nullptr, WBEM_FLAG_KEYS_ONLY, nullptr, &keyNames);
    classObject->GetNames(nullptr, 0, nullptr, &names);
    classObject->Release();
    // Moves the names out of a SAFEARRAY into a vector and destroys the array, so the array must
    // not be used afterwards. Each fetched BSTR is a copy and is freed once its text is in the
    // vector.
    auto take = [](SAFEARRAY* array, std::vector<std::u16string>* into) {
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(array, 1, &lower);
        SafeArrayGetUBound(array, 1, &upper);
        for (LONG i = lower; i <= upper; ++i) {
            BSTR s = nullptr;
            SafeArrayGetElement(array, &i, &s);
            into->emplace_back(s, SysStringLen(s));
            SysFreeString(s);
        }
        SafeArrayDestroy(array);
    };
    take(keyNames, &keys);
    take(names, &others);
    // Keys first, in their own order, then the other names as the class lists them. With key Name
    // and properties Reads, Name, Writes, the order is Name, Reads, Writes. The second list holds
    // the keys too, so they are skipped to avoid printing them twice.
    std::vector<std::u16string> order = keys;
    for (const std::u16string& n : others) {
        bool isKey = false;
        for (const std::u16string& k : keys)
            isKey = isKey || k == n;
        if (!isKey)
            order.push_back(n);
    }

    IWbemRefresher* refresher = nullptr;
    hr = CoCreateInstance(CLSID_WbemRefresher, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemRefresher,
                          reinterpret_cast<void**>(&refresher));
    if (FAILED(hr)) {
        services->Release();
        return {"CoCreateInstance", hr};
    }
    IWbemConfigureRefresher* config = nullptr;
    refresher->QueryInterface(IID_IWbemConfigureRefresher, reinterpret_cast<void**>(&config));
    IWbemHiPerfEnum* instances = nullptr;
    long id = 0;
    std::u16string wideClass = Wide(className);
    // The enumerator belongs to the refresher: each Refresh updates what it hands out. The id
    // identifies this entry and is needed for the Remove at the end.
    hr = config->AddEnum(services, wideClass.c_str(), 0, nullptr, &instances, &id);
    services->Release();
    if (FAILED(hr)) {
        config->Release();
        refresher->Release();
        return {"AddEnum", hr};
    }
    Failure result{nullptr, S_OK};
    // The deadline moves on by exactly one second a round, so the time spent printing does not add
    // up. The first round starts at once: with SECONDS 3 the lines come at about 0, 1 and 2
    // seconds. A round that takes longer than a second makes the next one start without a wait.
    auto next = std::chrono::steady_clock::now();
    for (int s = 0; s < seconds && result.call == nullptr; ++s) {
        std::this_thread::sleep_until(next);
        next += std::chrono::seconds(1);
        hr = refresher->Refresh(0);
        if (FAILED(hr)) {
            result = {"Refresh", hr};
            break;
        }
        ULONG count = 0;
        // The first call has no room for objects and only asks how many there are. With instances
        // present it reports a buffer that is too small, so its result is replaced by that of the
        // second call. With none, the first result is the one tested.
        hr = instances->GetObjects(0, 0, nullptr, &count);
        std::vector<IWbemObjectAccess*> objects(count);
        if (count > 0)
            hr = instances->GetObjects(0, count, objects.data(), &count);
        if (FAILED(hr)) {
            result = {"GetObjects", hr};
            break;
        }
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
        std::string out;
        // One line for each instance, such as "12:00:01 Disk Name=C Reads=7". A property that
        // cannot be read is left out of the line. The enumerator gave a reference with each
        // object, which is released when its line is done.
        for (IWbemObjectAccess* object : objects) {
            out += std::string(stamp) + " " + className;
            for (const std::u16string& property : order) {
                VARIANT value;
                VariantInit(&value);
                CIMTYPE type = 0;
                if (SUCCEEDED(object->Get(property.c_str(), 0, &value, &type, nullptr))) {
                    out += " " + Narrow(property.data(), property.size()) + "=";
                    PrintValue(value, type, 0, false, &out);
                }
                VariantClear(&value);
            }
            out += "\n";
            object->Release();
        }
        std::fputs(out.c_str(), stdout);
        // Flushed every round so that a reader behind a pipe sees the lines each second and not
        // only when the buffer fills.
        std::fflush(stdout);
    }
    config->Remove(id, 0);
    instances->Release();
    config->Release();
    refresher->Release();
    return result;
}

// A definition file holds a few classes; more than this is no such file.
constexpr size_t kMaxDefinitionBytes = size_t{1} << 20;

// The text of a definition file: a regular file (links followed) of at most
// kMaxDefinitionBytes.  The open does not wait, so a FIFO without a writer
// cannot hold it; a device, a FIFO or a folder is refused at once, and so
// is a file past the limit, without reading it.
Failure ReadDefinitionFile(const std::string& path, std::string* text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {"open", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                "cannot open " + path + ": " + std::strerror(errno)};
    const HRESULT invalid = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    struct stat st {};
    // Works as the state of the whole function: each step runs only while call is still null, so
    // the first failure is the one returned, and every path after the open passes the one close.
    Failure result{nullptr, S_OK};
    if (::fstat(fd, &st) != 0)
        result = {"open", invalid, "cannot read " + path + ": " + std::strerror(errno)};
    else if (!S_ISREG(st.st_mode))
        result = {"open", invalid, "cannot read " + path + ": Not a regular file"};
    else if (static_cast<uint64_t>(st.st_size) > kMaxDefinitionBytes)
        result = {"open", invalid,
                  "cannot read " + path + ": " + std::to_string(st.st_size) + " bytes, more than the " +
                      std::to_string(kMaxDefinitionBytes) + " a definition file may have"};
    // One byte past the limit tells a file that grew since.
    if (result.call == nullptr)
        text->assign(kMaxDefinitionBytes + 1, '\0');
    // A read may return fewer bytes than asked, so the loop goes on until the end of the file or a
    // full buffer. The buffer is 1048577 bytes; filling it completely means that the file is over
    // the limit of 1048576.
    size_t used = 0;
    while (result.call == nullptr && used < text->size()) {
        const ssize_t got = ::read(fd, text->data() + used, text->size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            result = {"read", invalid, "cannot read " + path + ": " + std::strerror(errno)};
        else if (got == 0)
            break;
        else
            used += static_cast<size_t>(got);
    }
    ::close(fd);
    if (result.call == nullptr && used > kMaxDefinitionBytes)
        result = {"read", invalid,
                  "cannot read " + path + ": more than the " + std::to_string(kMaxDefinitionBytes) +
                      " bytes a definition file may have"};
    // Cuts the buffer to what was read. An empty file gives an empty text and success; after a
    // failure before the first read, used is 0 and the text is empty as well.
    text->resize(used);
    return result;
}

Failure Define(const std::string& path) {
    std::string text;
    Failure read = ReadDefinitionFile(path, &text);
    if (read.call != nullptr)
        return read;
    std::vector<ostrelwmi::ClassDef> classes;
    std::string error;
    HRESULT hr = ostrelwmi::ParseDefinitions(text, &classes, &error);
    if (FAILED(hr))
        return {"ParseDefinitions", hr, path + ", " + error};
    // The whole file is parsed before the first class is stored, so a syntax error changes
    // nothing. From here on classes are stored one by one: if the third fails, the first two have
    // been defined and their lines printed.
    for (const ostrelwmi::ClassDef& def : classes) {
        hr = ostrelwmi::DefineClass(def);
        if (FAILED(hr))
            return {"DefineClass", hr};
        std::printf("%s defined in %s\n", Narrow(def.name.data(), def.name.size()).c_str(),
                    Narrow(def.nameSpace.data(), def.nameSpace.size()).c_str());
    }
    return {nullptr, S_OK};
}

Failure Undefine(const std::string& nameSpace, const std::string& className) {
    HRESULT hr = ostrelwmi::UndefineClass(Wide(nameSpace), Wide(className));
    if (FAILED(hr))
        return {"UndefineClass", hr};
    std::printf("%s undefined in %s\n", className.c_str(), nameSpace.c_str());
    return {nullptr, S_OK};
}

bool ParseSeconds(const std::string& text, int* seconds) {
    // At most six digits are taken, so the largest value is 999999 and std::stoi cannot overflow
    // an int. A sign, a blank or a fraction is refused by the digit test, and "0" by the last
    // line.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *seconds = std::stoi(text);
    return *seconds > 0;
}

int Run(const std::vector<std::string>& args) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // No operand begins with '-': a query, a class, a file or a number never
    // does, so such a word where one stands is an option wmiquery lacks.
    for (size_t i = 0; i < args.size(); ++i)
        if (!args[i].empty() && args[i][0] == '-' && args[i] != "-n")
            return Usage();
    if (args.empty())
        return Usage();
    Failure f{nullptr, S_OK};
    if (args[0] == "define") {
        if (args.size() != 2)
            return Usage();
        f = Define(args[1]);
    } else if (args[0] == "undefine") {
        if (args.size() != 3)
            return Usage();
        f = Undefine(args[1], args[2]);
    } else if (args[0] == "watch") {
        std::string nameSpace = "root\\cimv2";
        // Index of the class name, after the optional namespace. "watch Disk 5" has 3 words and at
        // 1; "watch -n root\x Disk 5" has 5 words and at 3. Both meet the test for at + 2 words,
        // so a missing or an extra word gives the usage.
        size_t at = 1;
        if (args.size() > 1 && args[1] == "-n") {
            if (args.size() < 3)
                return Usage();
            nameSpace = args[2];
            at = 3;
        }
        int seconds = 0;
        if (args.size() != at + 2 || !ParseSeconds(args[at + 1], &seconds))
            return Usage();
        f = Watch(nameSpace, args[at], seconds);
    } else {
        std::string nameSpace = "root\\cimv2";
        // The query has to be a single word of the command line, so it must be quoted in a shell.
        // Left unquoted, SELECT * FROM CLASS arrives as several words and fails the count below.
        size_t at = 0;
        if (args[0] == "-n") {
            if (args.size() < 2)
                return Usage();
            nameSpace = args[1];
            at = 2;
        }
        if (args.size() != at + 1)
            return Usage();
        f = Query(nameSpace, args[at]);
    }
    return f.call != nullptr ? Fail(f) : 0;
}

} // namespace

int main(int argc, char** argv) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return Fail({"CoInitializeEx", hr});
    // Run lets go of its COM pointers before it returns, which has to happen before
    // CoUninitialize. That is why the status is kept in a variable and not returned directly.
    int status = Run(std::vector<std::string>(argv + 1, argv + argc));
    CoUninitialize();
    return status;
}
