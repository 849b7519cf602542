// The registry routines of the kernel stand-in, over the machine's hive
// (hive.h) under <machine root>/registry.
//
// Runs at PASSIVE_LEVEL only: every routine starts with the verifier's check.
// One mutex serialises this process's use of the hive; other processes see
// whole values only, through the hive's write-and-rename.
//
// Modelled: absolute paths under \Registry and paths relative to the
// Services key; key handles (object-manager handles of the "Key" type, with
// the access they were opened for); the three value information classes and
// KeyBasicInformation; RtlQueryRegistryValues with direct entries into 32-bit
// places.  Everything else is refused with STATUS_NOT_SUPPORTED.
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "hive.h"
#include "kernel_internal.h"
#include "machine_root.h"
#include "simkernel.h"

// The Fill routines below write their records by byte offset, with the title index at 0 and the
// type at 4 for all three value classes. A change in these layouts therefore has to stop the
// build, since otherwise fields would silently land in the wrong place.
static_assert(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Type) == 4);
static_assert(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength) == 8);
static_assert(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset) == 8);
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength) == 12);
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength) == 16);
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Type) == 4);
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, DataLength) == 8);
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
// The eight bytes in front of TitleIndex hold the last write time, which FillKeyBasicInformation
// copies to offset 0.
static_assert(FIELD_OFFSET(KEY_BASIC_INFORMATION, TitleIndex) == 8);
static_assert(FIELD_OFFSET(KEY_BASIC_INFORMATION, NameLength) == 12);
static_assert(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) == 16);
// RtlQueryRegistryValues steps through an array laid out by the caller, so the size of an entry
// and its offsets must agree on both sides. With 64-bit pointers, the entry is seven 8-byte slots,
// 7 * 8 = 56, because alignment pads each ULONG to a full slot.
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 56);
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, EntryContext) == 24);
static_assert(offsetof(RTL_QUERY_REGISTRY_TABLE, DefaultLength) == 48);

using simk::detail::VerifyPassive;

namespace {

// There is no trailing backslash here; RtlKeyPath adds the separator when a relative path follows.
constexpr std::u16string_view kServicesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

// Access rights a generic right stands for on a key.
constexpr ACCESS_MASK kGenericExecute = 0x20000000;
// GrantedAccess has no access list to consult, so it treats a request for the maximum as one for
// KEY_ALL_ACCESS.
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;

// Flags of a query-table entry this stand-in models (NOEXPAND changes nothing
// for a DWORD place).
constexpr ULONG kModelledQueryFlags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED |
                                      RTL_QUERY_REGISTRY_TYPECHECK | RTL_QUERY_REGISTRY_NOEXPAND;

// Routines reach this state through R() and hold mu while they do. The helpers whose names end in
// Locked rely on the caller for that, and mu is not recursive, so they must not lock it again.
struct RegistryState {
    std::mutex mu;
    // Tells a root chosen through SetMachineRoot from the default one; while it is false, root is
    // ignored.
    bool rootSet = false; // guarded by mu, as is everything below
    std::string root;
    // Built on first use by HiveLocked and dropped by SetMachineRoot, so it may be null at any
    // time between calls.
    std::unique_ptr<simreg::Hive> hive; // of the current machine root
    // The number of coming writes that still have to fail; zero means that writes go through to
    // the hive.
    ULONG failWrites = 0;
    NTSTATUS failStatus = STATUS_INSUFFICIENT_RESOURCES;
};

// A function-local static is initialised once even when several threads make the first call
// together, so no separate set-up step is needed.
RegistryState& R() {
    static RegistryState* state = new RegistryState; // never destroyed: threads may outlive main
    return *state;
}

// The default root is asked for again on each call rather than stored, which lets HiveLocked
// notice when it has changed. The caller holds mu.
std::string MachineRootLocked() {
    return R().rootSet ? R().root : simmachine::DefaultMachineRoot();
}

// Returns the hive of the current machine root, building it when needed. The reference is good
// only while the caller keeps mu, because a later call or SetMachineRoot may destroy the object
// behind it.
simreg::Hive& HiveLocked() {
    std::string root = MachineRootLocked();
    // SetMachineRoot already drops the hive, so the comparison matters for the default root, which
    // can change without any call into this code.
    if (!R().hive || R().hive->MachineRoot() != root)
        R().hive = std::make_unique<simreg::Hive>(std::move(root));
    return *R().hive;
}

// Every call of a writing routine that gets past its argument checks counts
// as one write, whether or not it would have changed anything.
bool TakeInjectedFailureLocked(NTSTATUS* status) {
    // With no failure pending, *status is left as it was and the caller goes on to the hive.
    if (R().failWrites == 0)
        return false;
    // After FailRegistryWrites(2, s), the next two writes return s and the third reaches the hive.
    // The count is changed under mu, so two threads cannot use up the same failure.
    --R().failWrites;
    *status = R().failStatus;
    return true;
}

// This is a plain cast with no table, so it relies on the enumerators of simreg::Status having the
// numeric values of the NTSTATUS codes they stand for. A new enumerator must keep to that.
NTSTATUS ToNt(simreg::Status status) {
    return static_cast<NTSTATUS>(status);
}

// ---------------------------------------------------------------------------
// Key objects.
struct KeyBody {
    // The rights after GrantedAccess has expanded the generic ones. They are fixed when the handle
    // is made, and the Zw routines test their specific bits.
    ACCESS_MASK access;
    // The handle remembers a name, not an open hive object, so each use looks the key up again. A
    // key that has gone since the open shows up as the status of that later call.
    std::u16string path; // absolute
};

// Runs only the destructor, which frees the path string. The body was placed by placement new in
// storage from ObCreateObject, so it must not be given to delete.
void KeyDelete(PVOID body) {
    static_cast<KeyBody*>(body)->~KeyBody();
}

// The address of this object identifies key handles: KeyReference::Take passes it along as the
// type it expects of a handle.
_OBJECT_TYPE KeyTypeObject = {"Key", &KeyDelete};

// A referenced key body, released at the end of the scope.
class KeyReference {
public:
    KeyReference() = default;
    // A copy would hold the same pointer and dereference the body a second time, giving back a
    // reference it never took.
    KeyReference(const KeyReference&) = delete;
    KeyReference& operator=(const KeyReference&) = delete;
    // A failed Take leaves body_ null, so the early returns in the Zw routines release nothing
    // they do not own.
    ~KeyReference() {
        if (body_ != nullptr)
            ObDereferenceObject(body_);
    }
    // Call this at most once per object, since a second success would overwrite body_ and lose the
    // first reference. The reference keeps the body usable until the end of the scope, even if
    // another thread closes the handle meanwhile.
    NTSTATUS Take(HANDLE handle) {
        PVOID body = nullptr;
        const NTSTATUS status = simk::detail::ObReferenceByHandle(handle, &KeyTypeObject, &body);
        if (NT_SUCCESS(status))
            body_ = static_cast<KeyBody*>(body);
        return status;
    }
    // Valid only after Take has succeeded; before that it yields a null pointer.
    KeyBody* operator->() const { return body_; }

private:
    KeyBody* body_ = nullptr;
};

// Adds the specific rights that the generic ones imply and keeps the requested bits. The later
// checks look at specific bits such as KEY_QUERY_VALUE, so without this step a handle opened with
// GENERIC_READ would be refused every query.
ACCESS_MASK GrantedAccess(ACCESS_MASK desired) {
    ACCESS_MASK granted = desired;
    // KEY_READ includes KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS but not KEY_SET_VALUE. A
    // GENERIC_READ handle can therefore query and enumerate, while ZwSetValueKey answers
    // STATUS_ACCESS_DENIED.
    if (desired & (GENERIC_READ | kGenericExecute))
        granted |= KEY_READ;
    if (desired & GENERIC_WRITE)
        granted |= KEY_WRITE;
    if (desired & (GENERIC_ALL | kMaximumAllowed))
        granted |= KEY_ALL_ACCESS;
    return granted;
}

// Takes an absolute path that the caller has already checked against the hive; nothing is looked
// up here. ZwOpenKey and ZwCreateKey call it after releasing mu, as it touches no registry state.
HANDLE CreateKeyHandle(std::u16string path, ACCESS_MASK desired) {
    PVOID body = simk::detail::ObCreateObject(&KeyTypeObject, sizeof(KeyBody));
    // The storage is raw until this line, so the body has to be constructed before a handle makes
    // it reachable and before KeyDelete can run on it.
    new (body) KeyBody{GrantedAccess(desired), std::move(path)};
    HANDLE handle = simk::detail::ObCreateHandle(body);
    ObDereferenceObject(body); // the handle holds the body now
    return handle;
}

// ---------------------------------------------------------------------------
// Names.
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    // Different lengths can be told apart at once, and the check also keeps b[i] in range in the
    // loop.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, so other letters must match exactly.
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y)
            return false;
    }
    return true;
}

NTSTATUS CountedName(PCUNICODE_STRING name, std::u16string_view* view) {
    // Length counts bytes, so an odd value would cut a character in half. An empty name with a
    // null Buffer is accepted, and a non-empty one is not.
    if (name == NULL || name->Length % 2 != 0 || name->Length > name->MaximumLength ||
        (name->Buffer == NULL && name->Length != 0))
        return STATUS_INVALID_PARAMETER;
    *view = std::u16string_view(name->Buffer, name->Length / 2);
    // The view points into the caller's buffer and is not NUL-terminated, so it must not outlive
    // that buffer.
    return STATUS_SUCCESS;
}

// An absolute name: "\Registry\..." is ours; any other part of the object
// namespace is not modelled here.
NTSTATUS CheckAbsolute(std::u16string_view path) {
    if (path.empty() || path[0] != u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    // The search starts at 1 to skip the leading backslash. For "\Registry\Machine" it finds 9,
    // and the first component is the 8 characters from 1, "Registry". For "\Registry" alone it
    // finds nothing, and the rest of the string is taken.
    const size_t end = path.find(u'\\', 1);
    const std::u16string_view first = path.substr(1, end == std::u16string_view::npos ? path.npos : end - 1);
    // The whole component is compared, so "\RegistryX\A" is refused although it begins with the
    // same letters.
    return EqualsIgnoringAsciiCase(first, u"Registry") ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

// The key named by RelativeTo and Path of an Rtl registry routine.
NTSTATUS RtlKeyPath(ULONG RelativeTo, PCWSTR Path, std::u16string* path) {
    if (Path == NULL)
        return STATUS_INVALID_PARAMETER;
    const std::u16string_view relative(Path);
    // The optional flag is masked off first, so it has no influence on which key is named.
    switch (RelativeTo & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE:
        *path = relative;
        // On failure *path has already been assigned, so callers must look at the status before
        // using it.
        return CheckAbsolute(*path);
    case RTL_REGISTRY_SERVICES:
        *path = kServicesKey;
        // An empty relative path names the Services key itself. For "Foo" the result ends in
        // "\Services\Foo"; adding the separator without this test would leave a trailing backslash
        // for the empty case.
        if (!relative.empty())
            (*path += u'\\') += relative;
        return STATUS_SUCCESS;
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// The key named by object attributes: absolute, or relative to the key
// handle in RootDirectory.
NTSTATUS AttributesPath(POBJECT_ATTRIBUTES attributes, std::u16string* path) {
    if (attributes == NULL)
        return STATUS_INVALID_PARAMETER;
    std::u16string_view name;
    // A missing ObjectName counts as an empty name. That is acceptable with a root handle, where
    // it names the root key itself, but without one CheckAbsolute rejects it.
    if (attributes->ObjectName != NULL) {
        const NTSTATUS status = CountedName(attributes->ObjectName, &name);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (attributes->RootDirectory == NULL) {
        *path = name;
        return CheckAbsolute(name);
    }
    // The reference lasts until this function returns, which is long enough for root->path to be
    // copied below.
    KeyReference root;
    const NTSTATUS status = root.Take(attributes->RootDirectory);
    if (!NT_SUCCESS(status))
        return status;
    // A leading backslash marks an absolute name, which contradicts the root handle. Joining the
    // two would put a double backslash in the path.
    if (!name.empty() && name[0] == u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    *path = root->path;
    if (!name.empty())
        (*path += u'\\') += name;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Information records.  The fixed part must fit (STATUS_BUFFER_TOO_SMALL);
// when the variable part does not, the fixed part is filled and the result
// is STATUS_BUFFER_OVERFLOW.  ResultLength is always the full size.
void PutUlong(PVOID buffer, size_t offset, ULONG value) {
    // Copying bytes avoids assuming that the caller's buffer is aligned for a ULONG.
    memcpy((PUCHAR)buffer + offset, &value, sizeof value);
}

ULONG AlignUlong(size_t n) {
    // Rounds up to a multiple of 4: 30 becomes (30 + 3) & ~3 = 32, and 32 stays 32.
    return (ULONG)((n + sizeof(ULONG) - 1) & ~(sizeof(ULONG) - 1));
}

// Lets the Zw routines refuse a class before they touch the hive. It must list the same classes as
// the switches in FillValueInformation, whose second switch treats whatever is left as the partial
// class.
bool ModelledValueClass(KEY_VALUE_INFORMATION_CLASS infoClass) {
    return infoClass == KeyValueBasicInformation || infoClass == KeyValueFullInformation ||
           infoClass == KeyValuePartialInformation;
}

// Works out the sizes first, then writes the fixed fields and finally the name and data. The
// buffer is not touched until length is known to cover the fixed part, so a null buffer with
// length 0 serves to ask for the size.
NTSTATUS FillValueInformation(const simreg::Value& value, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer,
                              ULONG length, PULONG resultLength) {
    const auto nameBytes = (ULONG)(value.name.size() * sizeof(WCHAR));
    const auto dataBytes = (ULONG)value.data.size();
    ULONG fixed, total, dataOffset = 0;
    switch (infoClass) {
    case KeyValueBasicInformation:
        // The offset of the variable part is used rather than sizeof, because the structure's size
        // also counts the placeholder array and its padding.
        fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        total = fixed + nameBytes;
        break;
    case KeyValueFullInformation:
        fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        // The data follows the name at the next ULONG boundary. For the name "Start" with a DWORD,
        // the name takes 10 bytes from 20 to 30, the data starts at 32 and the total is 36.
        dataOffset = AlignUlong(fixed + nameBytes);
        total = dataOffset + dataBytes;
        break;
    case KeyValuePartialInformation:
        // This class carries no name, so a DWORD value needs 12 + 4 = 16 bytes.
        fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        total = fixed + dataBytes;
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    *resultLength = total;
    // ResultLength is set before this return, so a caller can allocate that size and try again.
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    PutUlong(buffer, 0, 0); // TitleIndex
    PutUlong(buffer, 4, value.type);
    switch (infoClass) {
    case KeyValueBasicInformation:
        PutUlong(buffer, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
        break;
    case KeyValueFullInformation:
        PutUlong(buffer, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
        PutUlong(buffer, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
        PutUlong(buffer, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
        break;
    default:
        PutUlong(buffer, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
        break;
    }
    // In the "Start" example, a length from 20 to 35 ends here: the lengths and offset are valid,
    // but neither name nor data has been copied.
    if (length < total)
        return STATUS_BUFFER_OVERFLOW;
    if (infoClass != KeyValuePartialInformation && nameBytes != 0)
        memcpy((PUCHAR)buffer + fixed, value.name.data(), nameBytes);
    if (infoClass == KeyValueFullInformation) {
        // Clears the gap between name and data, 32 - 20 - 10 = 2 bytes in the example, so that the
        // caller does not read leftover buffer contents as part of the record.
        memset((PUCHAR)buffer + fixed + nameBytes, 0, dataOffset - fixed - nameBytes);
        if (dataBytes != 0)
            memcpy((PUCHAR)buffer + dataOffset, value.data.data(), dataBytes);
    } else if (infoClass == KeyValuePartialInformation && dataBytes != 0) {
        memcpy((PUCHAR)buffer + fixed, value.data.data(), dataBytes);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FillKeyBasicInformation(const simreg::Subkey& subkey, PVOID buffer, ULONG length,
                                 PULONG resultLength) {
    const auto nameBytes = (ULONG)(subkey.name.size() * sizeof(WCHAR));
    // The total is this plus the name: a subkey named "Foo" needs 16 + 6 = 22 bytes.
    const ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
    *resultLength = fixed + nameBytes;
    if (length < fixed)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(buffer, &subkey.lastWriteTime, sizeof subkey.lastWriteTime);
    PutUlong(buffer, FIELD_OFFSET(KEY_BASIC_INFORMATION, TitleIndex), 0);
    PutUlong(buffer, FIELD_OFFSET(KEY_BASIC_INFORMATION, NameLength), nameBytes);
    if (length < fixed + nameBytes)
        return STATUS_BUFFER_OVERFLOW;
    memcpy((PUCHAR)buffer + fixed, subkey.name.data(), nameBytes);
    return STATUS_SUCCESS;
}

NTSTATUS CheckInformationBuffer(PVOID buffer, ULONG length, PULONG resultLength) {
    // A null buffer is accepted with length 0, which the Fill routines answer with the needed size
    // and STATUS_BUFFER_TOO_SMALL.
    if (resultLength == NULL || (buffer == NULL && length != 0))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// RtlQueryRegistryValues: what an entry asks for.
struct DirectEntry {
    // Takes precedence over a default: when the value is absent, the query fails and the default
    // is not used.
    bool required;
    bool hasDefault; // DefaultType REG_DWORD: the default goes into the place when the value is absent
};

// Judges an entry without looking at the hive. *direct is written on success only, so a refused
// entry leaves it unset.
NTSTATUS CheckQueryEntry(const RTL_QUERY_REGISTRY_TABLE& entry, DirectEntry* direct) {
    if (entry.QueryRoutine != NULL || !(entry.Flags & RTL_QUERY_REGISTRY_DIRECT) ||
        (entry.Flags & ~kModelledQueryFlags) != 0)
        return STATUS_NOT_SUPPORTED;
    ULONG defaultType = entry.DefaultType;
    // With type checking, the top of DefaultType holds the expected type and the rest the
    // default's type. (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE thus means a
    // DWORD place without a default. The mask removes the upper part before the comparisons below.
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
        if ((entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) != REG_DWORD)
            return STATUS_NOT_SUPPORTED; // the place is not a DWORD
        defaultType &= (1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;
    }
    if (defaultType != REG_DWORD && defaultType != REG_NONE)
        return STATUS_NOT_SUPPORTED;
    // A default length of 0 is taken as unspecified; either way four bytes are copied from
    // DefaultData.
    if (defaultType == REG_DWORD && entry.DefaultLength != 0 && entry.DefaultLength != sizeof(ULONG))
        return STATUS_NOT_SUPPORTED;
    if (entry.EntryContext == NULL || (defaultType == REG_DWORD && entry.DefaultData == NULL))
        return STATUS_INVALID_PARAMETER;
    direct->required = (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0;
    direct->hasDefault = defaultType == REG_DWORD;
    return STATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Control of the machine's registry.
namespace simk {

// Returns a copy made under the lock, so the result stays usable if another thread changes the
// root.
std::string MachineRoot() {
    std::lock_guard<std::mutex> guard(R().mu);
    return MachineRootLocked();
}

// A new machine starts without injected write failures.  An empty path
// returns to the environment's choice.
void SetMachineRoot(const std::string& path) {
    std::lock_guard<std::mutex> guard(R().mu);
    // All four assignments happen under one lock, so no other routine can pair the new root with
    // the old hive or with its pending failures.
    R().rootSet = !path.empty();
    R().root = path;
    R().hive.reset();
    R().failWrites = 0;
}

// Replaces what was pending instead of adding to it, so a count of 0 turns injection off.
void FailRegistryWrites(ULONG count, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(R().mu);
    R().failWrites = count;
    R().failStatus = status;
}

} // namespace simk

// ---------------------------------------------------------------------------
// Rtl routines.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Environment);
    VerifyPassive("RtlQueryRegistryValues");
    if (QueryTable == NULL)
        return STATUS_INVALID_PARAMETER;
    // The path and the table are checked without the lock; mu is taken once the hive is needed.
    std::u16string path;
    NTSTATUS status = RtlKeyPath(RelativeTo, Path, &path);
    if (!NT_SUCCESS(status))
        return status;
    // The whole table is checked first, so a table the stand-in cannot serve
    // fails before any place is written.
    std::vector<DirectEntry> entries;
    // An entry ends the table only when both fields are null. One with a routine but no name goes
    // on to CheckQueryEntry, which refuses it, so in the second loop entry.Name is not null.
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; entry->QueryRoutine != NULL || entry->Name != NULL;
         ++entry) {
        DirectEntry direct;
        status = CheckQueryEntry(*entry, &direct);
        if (!NT_SUCCESS(status))
            return status;
        entries.push_back(direct);
    }
    // The lock covers the opening of the key and all the lookups, so no other thread of this
    // process can change values between two entries.
    std::lock_guard<std::mutex> guard(R().mu);
    simreg::Hive& hive = HiveLocked();
    status = ToNt(hive.OpenKey(path));
    if (!NT_SUCCESS(status))
        return status;
    // entries[i] describes QueryTable[i]. A failure here leaves the places of earlier entries
    // already written, as nothing is rolled back.
    for (size_t i = 0; i < entries.size(); ++i) {
        const RTL_QUERY_REGISTRY_TABLE& entry = QueryTable[i];
        simreg::Value value;
        const simreg::Status found = hive.QueryValue(path, entry.Name, &value);
        if (found == simreg::Status::NotFound) {
            if (entries[i].required)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            if (entries[i].hasDefault)
                memcpy(entry.EntryContext, entry.DefaultData, sizeof(ULONG));
            // A value that is neither required nor given a default leaves the place with its
            // previous contents, so callers should initialise it.
            continue;
        }
        if (found != simreg::Status::Success)
            return ToNt(found);
        // Both type and size are tested, as the copy below takes exactly four bytes. A value that
        // exists with another type is an error even if the entry has a default.
        if (value.type != REG_DWORD || value.data.size() != sizeof(ULONG))
            return STATUS_OBJECT_TYPE_MISMATCH; // the place holds a DWORD only
        memcpy(entry.EntryContext, value.data.data(), sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
    VerifyPassive("RtlWriteRegistryValue");
    std::u16string path;
    NTSTATUS status = RtlKeyPath(RelativeTo, Path, &path);
    if (!NT_SUCCESS(status))
        return status;
    if (ValueName == NULL || (ValueData == NULL && ValueLength != 0))
        return STATUS_INVALID_PARAMETER;
    // The arguments are checked before this point, so a call with bad ones does not use up an
    // injected failure.
    std::lock_guard<std::mutex> guard(R().mu);
    if (TakeInjectedFailureLocked(&status))
        return status;
    return ToNt(
        HiveLocked().SetValue(path, ValueName, ValueType,
                              std::span<const uint8_t>(static_cast<const uint8_t*>(ValueData), ValueLength)));
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
    VerifyPassive("RtlCreateRegistryKey");
    std::u16string path;
    NTSTATUS status = RtlKeyPath(RelativeTo, Path, &path);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> guard(R().mu);
    if (TakeInjectedFailureLocked(&status))
        return status;
    // CreateKey reports whether the key is new, but this routine has no way to pass that on and
    // drops it.
    bool created = false;
    return ToNt(HiveLocked().CreateKey(path, &created));
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    VerifyPassive("RtlCheckRegistryKey");
    std::u16string path;
    const NTSTATUS status = RtlKeyPath(RelativeTo, Path, &path);
    if (!NT_SUCCESS(status))
        return status;
    // A read, so it neither consults nor consumes injected failures.
    std::lock_guard<std::mutex> guard(R().mu);
    return ToNt(HiveLocked().OpenKey(path));
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    VerifyPassive("RtlDeleteRegistryValue");
    std::u16string path;
    NTSTATUS status = RtlKeyPath(RelativeTo, Path, &path);
    if (!NT_SUCCESS(status))
        return status;
    if (ValueName == NULL)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(R().mu);
    if (TakeInjectedFailureLocked(&status))
        return status;
    return ToNt(HiveLocked().DeleteValue(path, ValueName));
}

// ---------------------------------------------------------------------------
// Zw routines.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    VerifyPassive("ZwOpenKey");
    if (KeyHandle == NULL)
        return STATUS_INVALID_PARAMETER;
    std::u16string path;
    const NTSTATUS status = AttributesPath(ObjectAttributes, &path);
    if (!NT_SUCCESS(status))
        return status;
    {
        // The block ends the lock before the handle is created. *KeyHandle is written only once
        // the key has been found.
        std::lock_guard<std::mutex> guard(R().mu);
        const simreg::Status opened = HiveLocked().OpenKey(path);
        if (opened != simreg::Status::Success)
            return ToNt(opened);
    }
    *KeyHandle = CreateKeyHandle(std::move(path), DesiredAccess);
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    UNREFERENCED_PARAMETER(TitleIndex);
    VerifyPassive("ZwCreateKey");
    if (KeyHandle == NULL)
        return STATUS_INVALID_PARAMETER;
    // Volatile keys, links and class names are not kept by the hive.
    if (CreateOptions != REG_OPTION_NON_VOLATILE || (Class != NULL && Class->Length != 0))
        return STATUS_NOT_SUPPORTED;
    std::u16string path;
    NTSTATUS status = AttributesPath(ObjectAttributes, &path);
    if (!NT_SUCCESS(status))
        return status;
    bool created = false;
    {
        std::lock_guard<std::mutex> guard(R().mu);
        // Creation counts as a write even when the key exists and would merely be opened.
        if (TakeInjectedFailureLocked(&status))
            return status;
        const simreg::Status result = HiveLocked().CreateKey(path, &created);
        if (result != simreg::Status::Success)
            return ToNt(result);
    }
    *KeyHandle = CreateKeyHandle(std::move(path), DesiredAccess);
    // Disposition is optional and is set on success only.
    if (Disposition != NULL)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    VerifyPassive("ZwQueryValueKey");
    // Declared before the lock guards in this and the following routines, so it is destroyed after
    // them. The reference is thus released with mu no longer held, and deleting the body cannot
    // run under the lock.
    KeyReference key;
    NTSTATUS status = key.Take(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string_view name;
    status = CountedName(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    if (!ModelledValueClass(KeyValueInformationClass))
        return STATUS_NOT_SUPPORTED;
    status = CheckInformationBuffer(KeyValueInformation, Length, ResultLength);
    if (!NT_SUCCESS(status))
        return status;
    // Access is tested after the arguments, so a call that is wrong in both ways gets the
    // argument's status.
    if (!(key->access & KEY_QUERY_VALUE))
        return STATUS_ACCESS_DENIED;
    // The value is copied out under the lock and formatted after it, which keeps writes to the
    // caller's buffer outside the locked section.
    simreg::Value value;
    {
        std::lock_guard<std::mutex> guard(R().mu);
        const simreg::Status found = HiveLocked().QueryValue(key->path, name, &value);
        if (found != simreg::Status::Success)
            return ToNt(found);
    }
    return FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    UNREFERENCED_PARAMETER(TitleIndex);
    VerifyPassive("ZwSetValueKey");
    KeyReference key;
    NTSTATUS status = key.Take(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string_view name;
    status = CountedName(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    if (Data == NULL && DataSize != 0)
        return STATUS_INVALID_PARAMETER;
    // Tested before the injected failure is taken, so a refused write does not reduce the count.
    if (!(key->access & KEY_SET_VALUE))
        return STATUS_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(R().mu);
    if (TakeInjectedFailureLocked(&status))
        return status;
    return ToNt(HiveLocked().SetValue(key->path, name, Type,
                                      std::span<const uint8_t>(static_cast<const uint8_t*>(Data), DataSize)));
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    VerifyPassive("ZwDeleteValueKey");
    KeyReference key;
    NTSTATUS status = key.Take(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string_view name;
    status = CountedName(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    // Deleting a value needs the same right as setting one.
    if (!(key->access & KEY_SET_VALUE))
        return STATUS_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(R().mu);
    if (TakeInjectedFailureLocked(&status))
        return status;
    return ToNt(HiveLocked().DeleteValue(key->path, name));
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    VerifyPassive("ZwEnumerateKey");
    KeyReference key;
    NTSTATUS status = key.Take(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    if (KeyInformationClass != KeyBasicInformation)
        return STATUS_NOT_SUPPORTED;
    status = CheckInformationBuffer(KeyInformation, Length, ResultLength);
    if (!NT_SUCCESS(status))
        return status;
    if (!(key->access & KEY_ENUMERATE_SUB_KEYS))
        return STATUS_ACCESS_DENIED;
    // Each call lists the subkeys afresh and picks one by index. A key added or removed between
    // two calls can shift the positions, so a caller that deletes while enumerating may skip
    // entries.
    std::vector<simreg::Subkey> subkeys;
    {
        std::lock_guard<std::mutex> guard(R().mu);
        const simreg::Status listed = HiveLocked().EnumerateKeys(key->path, &subkeys);
        if (listed != simreg::Status::Success)
            return ToNt(listed);
    }
    // Ends the usual loop over 0, 1, 2 and so on. A key without subkeys gives this status at index
    // 0, and ResultLength is not written.
    if (Index >= subkeys.size())
        return STATUS_NO_MORE_ENTRIES;
    return FillKeyBasicInformation(subkeys[Index], KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength) {
    VerifyPassive("ZwEnumerateValueKey");
    KeyReference key;
    NTSTATUS status = key.Take(KeyHandle);
    if (!NT_SUCCESS(status))
        return status;
    if (!ModelledValueClass(KeyValueInformationClass))
        return STATUS_NOT_SUPPORTED;
    status = CheckInformationBuffer(KeyValueInformation, Length, ResultLength);
    if (!NT_SUCCESS(status))
        return status;
    if (!(key->access & KEY_QUERY_VALUE))
        return STATUS_ACCESS_DENIED;
    // As in ZwEnumerateKey, the list is read anew for each index, so the positions hold only while
    // the values stay unchanged.
    std::vector<simreg::Value> values;
    {
        std::lock_guard<std::mutex> guard(R().mu);
        const simreg::Status listed = HiveLocked().EnumerateValues(key->path, &values);
        if (listed != simreg::Status::Success)
            return ToNt(listed);
    }
    if (Index >= values.size())
        return STATUS_NO_MORE_ENTRIES;
    return FillValueInformation(values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                ResultLength);
}
