// The driver's WMI load-balance blocks (root\wmi), answered through the
// MPIO stand-in's own requests on "\\.\MPIOControl": one instance per
// multipath disk, the module's record decoded by the tables below.
#include "wmi_internal.h"

#include <mpioctl.h>

#include <cstring>

namespace ostrelwmi {

namespace {

// Cast to signed because QueryBlock compares them with an int32_t status. With the top bit set
// both are negative, so they also satisfy its general test for status < 0.
constexpr LONG kStatusBufferTooSmall = static_cast<LONG>(0xC0000023);
constexpr LONG kStatusWmiNotSupported = static_cast<LONG>(0xC00002DD);
// What the first query of a block offers; a longer record is asked again
// with the length the module names.
constexpr DWORD kFirstGuess = 256;

// A little-endian integer field of a record.
struct Field {
    const char16_t* name;
    CIMTYPE type; // CIM_UINT8, CIM_UINT16, CIM_UINT32 or CIM_UINT64
    uint32_t offset;
};

// How a block's record reads: fields, then optionally a counted array of
// entries, each an embedded object of entryClass.
struct BlockLayout {
    // Sent to the module in the query to choose the block; nothing in this file interprets it
    // further.
    ULONG guidIndex;
    const Field* fields;
    size_t fieldCount;
    const char16_t* arrayName; // nullptr: no array
    // Where the 32-bit number of entries stands in the record. It may lie on a field that is also
    // shown as a property, as in the policy blocks.
    uint32_t countOffset;
    uint32_t arrayOffset;
    // The stride from one entry to the next. It may be larger than the bytes the entry's fields
    // cover, the rest being skipped.
    uint32_t entrySize;
    const char16_t* entryClass;
    const Field* entryFields;
    size_t entryFieldCount;
};

// Takes the length from the array's type at compile time, so a row added to a table reaches its
// layout without a second edit. A plain pointer does not compile here.
template <size_t N> constexpr size_t Count(const Field (&)[N]) {
    return N;
}

// The load-balance policy record and its path entries.
constexpr Field kPolicyFields[] = {
    {u"Version", CIM_UINT32, 0}, {u"LoadBalancePolicy", CIM_UINT32, 4}, {u"DSMPathCount", CIM_UINT32, 8}};
// Bytes 8 to 15 of an entry belong to no field and are skipped. The last field ends at 20 + 4 =
// 24, the entry size in kPolicyV1.
constexpr Field kPathFieldsV1[] = {
    {u"PathIdentifier", CIM_UINT64, 0}, {u"PathWeight", CIM_UINT32, 16}, {u"PrimaryPath", CIM_UINT32, 20}};
// The first three fields lie where the V1 entry has them. The last ends at 48 + 4 = 52, while
// kPolicyV2 steps by 64, so the 12 bytes after it are not read.
constexpr Field kPathFieldsV2[] = {
    {u"PathIdentifier", CIM_UINT64, 0},
    {u"PathWeight", CIM_UINT32, 16},
    {u"PrimaryPath", CIM_UINT32, 20},
    {u"OptimizedPath", CIM_UINT32, 24},
    {u"PreferredPath", CIM_UINT32, 28},
    {u"FailedPath", CIM_UINT32, 32},
    {u"TargetPortGroupState", CIM_UINT32, 36},
    {u"AsymmetricAccessMode", CIM_UINT32, 40},
    {u"SymmetricAccess", CIM_UINT8, 44},
    {u"TargetPortGroupPreferred", CIM_UINT8, 45},
    {u"TargetPortGroupIdentifier", CIM_UINT16, 46},
    {u"TargetPortIdentifier", CIM_UINT32, 48},
};
// The supported policies record: a count, then 16-byte policy entries.
constexpr Field kSupportedFields[] = {{u"SupportedLBPoliciesCount", CIM_UINT32, 0}};
// These fields cover 12 of an entry's 16 bytes.
constexpr Field kSupportedEntryFields[] = {
    {u"Version", CIM_UINT32, 0}, {u"LoadBalancePolicy", CIM_UINT32, 4}, {u"DSMPathCount", CIM_UINT32, 8}};
constexpr Field kUniqueIdFields[] = {{u"DsmUniqueId", CIM_UINT64, 0}};

// No fields and no array: an instance shows just InstanceName and Active. The block is still
// queried for each disk, so a disk that does not answer it fails the query as it would for the
// other blocks.
constexpr BlockLayout kOperations = {0, nullptr, 0, nullptr, 0, 0, 0, nullptr, nullptr, 0};
// The count at offset 8 is the same number shown as DSMPathCount, and the entries start at 16. A
// disk with 3 paths therefore needs 16 + 3 * 24 = 88 bytes.
constexpr BlockLayout kPolicyV1 = {1,  kPolicyFields, Count(kPolicyFields), u"DSM_Paths",        8, 16,
                                   24, u"DSM_Path",   kPathFieldsV1,        Count(kPathFieldsV1)};
// With 64-byte entries 3 paths take 16 + 3 * 64 = 208 bytes and fit the first guess of 256. A
// fourth makes 272, which is when QueryBlock has to ask again.
constexpr BlockLayout kPolicyV2 = {4,  kPolicyFields,  Count(kPolicyFields), u"DSM_Paths",        8, 16,
                                   64, u"DSM_Path_V2", kPathFieldsV2,        Count(kPathFieldsV2)};
// The count at 0 is followed by entries from 8, not from 4. Two policies take 8 + 2 * 16 = 40
// bytes.
constexpr BlockLayout kSupportedV1 = {
    2,  kSupportedFields,           Count(kSupportedFields), u"Supported_LB_Policies",    0, 8,
    16, u"DSM_Supported_LB_Policy", kSupportedEntryFields,   Count(kSupportedEntryFields)};
// Reads exactly like kSupportedV1; the difference is the block asked for.
constexpr BlockLayout kSupportedV2 = {
    5,  kSupportedFields,           Count(kSupportedFields), u"Supported_LB_Policies",    0, 8,
    16, u"DSM_Supported_LB_Policy", kSupportedEntryFields,   Count(kSupportedEntryFields)};
constexpr BlockLayout kUniqueId = {
    3, kUniqueIdFields, Count(kUniqueIdFields), nullptr, 0, 0, 0, nullptr, nullptr, 0};

// The classes' properties, in the order of the tables above.
#define OSTREL_INSTANCE_PROPERTIES                                                                           \
    {u"InstanceName", CIM_STRING, true, nullptr}, {                                                          \
        u"Active", CIM_BOOLEAN, false, nullptr                                                               \
    }
// The property names in these tables must match the names in the Field tables, because PutFields
// sets values by name and a name the class lacks ends the query with WBEM_E_NOT_FOUND.
constexpr BuiltinProperty kOperationsProperties[] = {OSTREL_INSTANCE_PROPERTIES};
constexpr BuiltinProperty kPolicyV1Properties[] = {
    OSTREL_INSTANCE_PROPERTIES,
    {u"Version", CIM_UINT32, false, nullptr},
    {u"LoadBalancePolicy", CIM_UINT32, false, nullptr},
    {u"DSMPathCount", CIM_UINT32, false, nullptr},
    {u"DSM_Paths", CIM_OBJECT | CIM_FLAG_ARRAY, false, u"DSM_Path"}};
// The class named for DSM_Paths has to be the entryClass of kPolicyV2, as PutEntries spawns the
// entries from the layout's name and not from this one.
constexpr BuiltinProperty kPolicyV2Properties[] = {
    OSTREL_INSTANCE_PROPERTIES,
    {u"Version", CIM_UINT32, false, nullptr},
    {u"LoadBalancePolicy", CIM_UINT32, false, nullptr},
    {u"DSMPathCount", CIM_UINT32, false, nullptr},
    {u"DSM_Paths", CIM_OBJECT | CIM_FLAG_ARRAY, false, u"DSM_Path_V2"}};
constexpr BuiltinProperty kSupportedProperties[] = {
    OSTREL_INSTANCE_PROPERTIES,
    {u"SupportedLBPoliciesCount", CIM_UINT32, false, nullptr},
    {u"Supported_LB_Policies", CIM_OBJECT | CIM_FLAG_ARRAY, false, u"DSM_Supported_LB_Policy"}};
constexpr BuiltinProperty kUniqueIdProperties[] = {OSTREL_INSTANCE_PROPERTIES,
                                                   {u"DsmUniqueId", CIM_UINT64, false, nullptr}};
#undef OSTREL_INSTANCE_PROPERTIES

// Embedded entries: properties straight from their fields.
constexpr BuiltinProperty kPathV1Properties[] = {{u"PathIdentifier", CIM_UINT64, false, nullptr},
                                                 {u"PathWeight", CIM_UINT32, false, nullptr},
                                                 {u"PrimaryPath", CIM_UINT32, false, nullptr}};
constexpr BuiltinProperty kPathV2Properties[] = {
    {u"PathIdentifier", CIM_UINT64, false, nullptr},
    {u"PathWeight", CIM_UINT32, false, nullptr},
    {u"PrimaryPath", CIM_UINT32, false, nullptr},
    {u"OptimizedPath", CIM_UINT32, false, nullptr},
    {u"PreferredPath", CIM_UINT32, false, nullptr},
    {u"FailedPath", CIM_UINT32, false, nullptr},
    {u"TargetPortGroupState", CIM_UINT32, false, nullptr},
    {u"AsymmetricAccessMode", CIM_UINT32, false, nullptr},
    {u"SymmetricAccess", CIM_UINT8, false, nullptr},
    {u"TargetPortGroupPreferred", CIM_UINT8, false, nullptr},
    {u"TargetPortGroupIdentifier", CIM_UINT16, false, nullptr},
    {u"TargetPortIdentifier", CIM_UINT32, false, nullptr},
};
constexpr BuiltinProperty kSupportedEntryProperties[] = {{u"Version", CIM_UINT32, false, nullptr},
                                                         {u"LoadBalancePolicy", CIM_UINT32, false, nullptr},
                                                         {u"DSMPathCount", CIM_UINT32, false, nullptr}};

template <size_t N> constexpr size_t Count(const BuiltinProperty (&)[N]) {
    return N;
}

// Builds the number byte by byte, so neither the host's byte order nor the alignment of p matters:
// 01 02 00 00 read as CIM_UINT32 gives 0x201 = 513. It checks no bounds; the caller must have done
// so.
uint64_t ReadLe(const uint8_t* p, CIMTYPE type) {
    size_t size = type == CIM_UINT8 ? 1 : type == CIM_UINT16 ? 2 : type == CIM_UINT32 ? 4 : 8;
    uint64_t v = 0;
    // Runs from the highest byte down to 0. Testing before the decrement lets the unsigned index
    // stop at 0 without wrapping.
    for (size_t i = size; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

// Has to agree with the sizes in ReadLe, since PutFields checks the bounds with this one and then
// reads with the other.
size_t FieldSize(CIMTYPE type) {
    return type == CIM_UINT8 ? 1 : type == CIM_UINT16 ? 2 : type == CIM_UINT32 ? 4 : 8;
}

// The fields of one record (or entry) into an object; false when the data
// ends before one of them.
HRESULT PutFields(IWbemClassObject* object, const Field* fields, size_t count, const uint8_t* data,
                  size_t length) {
    for (size_t i = 0; i < count; ++i) {
        const Field& f = fields[i];
        // A field must end within the data: one at offset 8 with 4 bytes needs a length of at
        // least 12. Fields set before a failing one stay set, so the caller has to treat the
        // object as incomplete.
        if (f.offset + FieldSize(f.type) > length)
            return WBEM_E_FAILED;
        HRESULT hr = PutUnsigned(object, f.name, f.type, ReadLe(data + f.offset, f.type));
        if (FAILED(hr))
            return hr;
    }
    return WBEM_S_NO_ERROR;
}

// Read once by each Control as it is constructed, without a lock, so it must not be changed while
// a query may be starting.
MpioControlCall testControl = nullptr;

// The MPIO stand-in's control device (or the tests' double), closed at the
// end of the scope.
struct Control {
    // Must stay declared before handle: members are initialized in order of declaration, and the
    // initializer of handle reads call.
    MpioControlCall call = testControl;
    // With a test call no device is opened, and the invalid handle keeps the destructor from
    // closing anything. Functions take the Control by reference because the destructor of a copy
    // would close the same handle.
    HANDLE handle = call != nullptr
                        ? INVALID_HANDLE_VALUE
                        : CreateFileA(MPIO_CONTROL_WIN32_NAME, GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ~Control() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    // Opens nothing; it tells whether construction found something to send requests to.
    bool Open() const { return call != nullptr || handle != INVALID_HANDLE_VALUE; }
    bool Send(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) const {
        if (call != nullptr)
            return call(code, in, inSize, out, outSize, returned);
        return DeviceIoControl(handle, code, in, inSize, out, outSize, returned, nullptr) != FALSE;
    }
};

// The answer holds the number of disks in its first 32-bit word and the disk numbers from the
// third word on. The first buffer has room for 64 disks.
HRESULT ListDisks(const Control& control, std::vector<uint32_t>* disks) {
    std::vector<uint32_t> buffer(2 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD returned = 0;
        if (!control.Send(IOCTL_MPIO_LIST_DISKS, nullptr, 0, buffer.data(),
                          static_cast<DWORD>(buffer.size() * sizeof(uint32_t)), &returned) ||
            returned < 8)
            return WBEM_E_FAILED;
        // The numbers that really arrived, after the 8 header bytes. If the module reports 100
        // disks but returns 264 bytes, written is 64, and the buffer grows to 102 words for the
        // second attempt. A list that has outgrown that too ends in WBEM_E_FAILED.
        size_t written = (returned - 8) / sizeof(uint32_t);
        if (written >= buffer[0]) {
            disks->assign(buffer.begin() + 2, buffer.begin() + 2 + buffer[0]);
            return WBEM_S_NO_ERROR;
        }
        buffer.resize(2 + buffer[0]);
    }
    return WBEM_E_FAILED;
}

// One disk's record of a block: retried once with the length the module
// asks for when the first buffer was short.
HRESULT QueryBlock(const Control& control, uint32_t disk, ULONG guidIndex, std::vector<uint8_t>* data) {
    DWORD size = kFirstGuess;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The module is told the room for the record alone, while the buffer below also holds the
        // header in front of Data.
        MPIO_QUERY_BLOCK_IN in{disk, guidIndex, size, 0};
        std::vector<uint8_t> out(offsetof(MPIO_QUERY_BLOCK_OUT, Data) + size);
        DWORD returned = 0;
        if (!control.Send(IOCTL_MPIO_QUERY_BLOCK, &in, sizeof in, out.data(), static_cast<DWORD>(out.size()),
                          &returned) ||
            returned < offsetof(MPIO_QUERY_BLOCK_OUT, Data))
            return WBEM_E_FAILED;
        // Copied out with memcpy because the buffer is a vector of bytes, which must not be read
        // through pointers to other types.
        int32_t status;
        uint32_t length;
        std::memcpy(&status, out.data(), sizeof status);
        std::memcpy(&length, out.data() + 4, sizeof length);
        // A retry needs all four conditions: the first attempt, a too-small status, a length that
        // really grew, and one within the maximum. When one is missing, the status falls through
        // to the tests below and is reported as a failure.
        if (status == kStatusBufferTooSmall && attempt == 0 && length > size &&
            length <= MPIO_QUERY_BLOCK_MAX) {
            size = length;
            continue;
        }
        // Has to come before the general test, because this status is negative too and would
        // otherwise be reported as WBEM_E_FAILED.
        if (status == kStatusWmiNotSupported)
            return WBEM_E_NOT_SUPPORTED;
        if (status < 0)
            return WBEM_E_FAILED;
        // The record kept is the shorter of what arrived and what the module claims. If it claims
        // 272 bytes and 256 arrived, data has 256, and the later bounds checks work on bytes that
        // exist.
        size_t have = returned - offsetof(MPIO_QUERY_BLOCK_OUT, Data);
        data->assign(out.begin() + offsetof(MPIO_QUERY_BLOCK_OUT, Data),
                     out.begin() + offsetof(MPIO_QUERY_BLOCK_OUT, Data) + std::min<size_t>(have, length));
        return WBEM_S_NO_ERROR;
    }
    return WBEM_E_FAILED;
}

// The record's array of entries as embedded objects.
HRESULT PutEntries(const BuiltinClass& cls, const BlockLayout& layout, IWbemClassObject* instance,
                   const std::vector<uint8_t>& data) {
    if (layout.countOffset + 4 > data.size())
        return WBEM_E_FAILED;
    // Held in 64 bits so that the product below cannot wrap: even 0xFFFFFFFF entries of 64 bytes
    // stay far below 2^64. The check that follows also limits the count to what the record can
    // hold, before an array of that size is made.
    uint64_t count = ReadLe(data.data() + layout.countOffset, CIM_UINT32);
    if (layout.arrayOffset + count * layout.entrySize > data.size())
        return WBEM_E_FAILED;
    IWbemClassObject* entryClass = nullptr;
    HRESULT hr = GetBuiltinClassObject(cls.nameSpace, layout.entryClass, &entryClass);
    if (FAILED(hr))
        return hr;
    // VT_UNKNOWN is the element type that ElementVt gives for CIM_OBJECT, and Put refuses an array
    // of another type. With a count of 0 the property becomes an empty array, not null.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, static_cast<ULONG>(count));
    if (array == nullptr) {
        entryClass->Release();
        return WBEM_E_OUT_OF_MEMORY;
    }
    for (LONG i = 0; i < static_cast<LONG>(count) && SUCCEEDED(hr); ++i) {
        IWbemClassObject* entry = nullptr;
        hr = entryClass->SpawnInstance(0, &entry);
        if (FAILED(hr))
            break;
        hr = PutFields(entry, layout.entryFields, layout.entryFieldCount,
                       data.data() + layout.arrayOffset + i * layout.entrySize, layout.entrySize);
        // The array takes a reference of its own, so the one from SpawnInstance is released below
        // whether or not the element went in.
        if (SUCCEEDED(hr))
            hr = SafeArrayPutElement(array, &i, static_cast<IUnknown*>(entry));
        entry->Release();
    }
    entryClass->Release();
    if (SUCCEEDED(hr)) {
        // The variant only borrows the array and is not cleared. Put stores a copy, and
        // SafeArrayDestroy then frees this array with its references on the success and failure
        // paths alike.
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_ARRAY | VT_UNKNOWN;
        v.parray = array;
        hr = instance->Put(layout.arrayName, 0, &v, 0);
    }
    SafeArrayDestroy(array);
    return hr;
}

// The first failure ends the whole query, even when earlier disks answered. With no disks the
// result is success and no instances.
HRESULT MakeBlockInstances(const BuiltinClass& cls, IWbemClassObject* classObject,
                           std::vector<IWbemClassObject*>* instances) {
    // Relies on OSTREL_BLOCK_CLASS, which pairs this function with a BlockLayout as data.
    const auto& layout = *static_cast<const BlockLayout*>(cls.data);
    Control control;
    if (!control.Open())
        return WBEM_E_FAILED;
    std::vector<uint32_t> disks;
    HRESULT hr = ListDisks(control, &disks);
    for (size_t i = 0; i < disks.size() && SUCCEEDED(hr); ++i) {
        std::vector<uint8_t> data;
        hr = QueryBlock(control, disks[i], layout.guidIndex, &data);
        if (FAILED(hr))
            break;
        IWbemClassObject* instance = nullptr;
        hr = classObject->SpawnInstance(0, &instance);
        if (FAILED(hr))
            break;
        // Appended before it is filled, so that the caller releases it if one of the steps below
        // fails.
        instances->push_back(instance);
        // Disk 3 becomes MPIO_Disk3_0. The name is pure ASCII, so widening it char by char gives
        // correct UTF-16.
        std::string name = "MPIO_Disk" + std::to_string(disks[i]) + "_0";
        hr = PutString(instance, u"InstanceName", std::u16string(name.begin(), name.end()));
        if (SUCCEEDED(hr))
            hr = PutBool(instance, u"Active", true);
        if (SUCCEEDED(hr))
            hr = PutFields(instance, layout.fields, layout.fieldCount, data.data(), data.size());
        if (SUCCEEDED(hr) && layout.arrayName != nullptr)
            hr = PutEntries(cls, layout, instance, data);
    }
    return hr;
}

#define OSTREL_BLOCK_CLASS(name, properties, layout)                                                         \
    { u"root\\wmi", name, properties, Count(properties), MakeBlockInstances, &layout }
// Without makeInstances a query of the class gives nothing. The entry is needed all the same:
// PutEntries finds the class by name through GetBuiltinClassObject.
#define OSTREL_ENTRY_CLASS(name, properties)                                                                 \
    { u"root\\wmi", name, properties, Count(properties), nullptr, nullptr }

// Each entryClass named in a layout must have a row here under root\wmi, or the blocks that use it
// fail once the lookup comes back empty.
constexpr BuiltinClass kBlockClasses[] = {
    OSTREL_BLOCK_CLASS(u"DSM_LB_Operations", kOperationsProperties, kOperations),
    OSTREL_BLOCK_CLASS(u"DSM_QueryLBPolicy", kPolicyV1Properties, kPolicyV1),
    OSTREL_BLOCK_CLASS(u"DSM_QuerySupportedLBPolicies", kSupportedProperties, kSupportedV1),
    OSTREL_BLOCK_CLASS(u"DSM_QueryUniqueId", kUniqueIdProperties, kUniqueId),
    OSTREL_BLOCK_CLASS(u"DSM_QueryLBPolicy_V2", kPolicyV2Properties, kPolicyV2),
    OSTREL_BLOCK_CLASS(u"DSM_QuerySupportedLBPolicies_V2", kSupportedProperties, kSupportedV2),
    OSTREL_ENTRY_CLASS(u"DSM_Path", kPathV1Properties),
    OSTREL_ENTRY_CLASS(u"DSM_Path_V2", kPathV2Properties),
    OSTREL_ENTRY_CLASS(u"DSM_Supported_LB_Policy", kSupportedEntryProperties),
};

#undef OSTREL_BLOCK_CLASS
#undef OSTREL_ENTRY_CLASS

} // namespace

void SetMpioControlForTests(MpioControlCall call) {
    testControl = call;
}

const BuiltinProvider kDriverBlocksProvider = {"driver blocks", kBlockClasses,
                                               sizeof kBlockClasses / sizeof kBlockClasses[0]};

} // namespace ostrelwmi
