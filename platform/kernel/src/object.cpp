// The object manager: referenced bodies behind a small header, and the kernel
// handle table.  One mutex guards the handle table.  Live bodies are found in
// an address map, read without a lock, and their reference counts are
// atomic: taking and dropping a reference, which every request does to its
// file, meets no other object's.  A body is looked up before its header is
// touched, so a bad dereference is still detected without touching freed
// memory.
#include <deque>
#include <new>
#include <algorithm>
#include <atomic>

#include "core.h"

namespace {

constexpr ULONG OBJECT_MAGIC = simk::detail::MakeTag("ObjH");

struct alignas(16) ObjectHeader {
    ULONG Magic;
    ULONG Reserved;
    POBJECT_TYPE Type;
    LONG_PTR References; // atomic (std::atomic_ref)
    LONG_PTR Handles;    // guarded by the object manager's mutex
};
static_assert(sizeof(ObjectHeader) % 16 == 0);

ObjectHeader* HeaderOf(PVOID body) {
    return (ObjectHeader*)body - 1;
}

// Live bodies, each to its header.  Every object takes at least 64 bytes
// with its header, so no two live bodies share a unit of the map.
constinit simk::detail::AddressMap<ObjectHeader> live;
constexpr size_t MIN_OBJECT_BYTES = 64;

std::atomic_ref<LONG_PTR> ReferencesOf(ObjectHeader* header) {
    return std::atomic_ref<LONG_PTR>(header->References);
}

struct ObjectManager {
    std::mutex mu;
    std::vector<PVOID> handles;   // slot i is handle (i + 1) * 4; NULL when free
    std::deque<size_t> freeSlots; // reused oldest first, so a stale handle is not at once valid again
};
ObjectManager& Om() {
    static ObjectManager* om = new ObjectManager;
    return *om;
}

// Slots are reused only once this many are free, so that a closed handle
// stays invalid for a while.
constexpr size_t HANDLE_REUSE_DELAY = 64;

HANDLE HandleOfSlot(size_t slot) {
    return (HANDLE)(uintptr_t)((slot + 1) * 4);
}

bool SlotOfHandle(HANDLE handle, size_t* slot) {
    auto value = (uintptr_t)handle;
    if (value == 0 || value % 4 != 0)
        return false;
    *slot = value / 4 - 1;
    return *slot < Om().handles.size() && Om().handles[*slot] != nullptr;
}

void ThreadDelete(PVOID) {}
void EventDelete(PVOID body) {
    if (simk::detail::IsUserEvent((PKEVENT)body)) {
        simk::detail::DeleteUserEvent((PKEVENT)body);
        return;
    }
    simk::detail::VerifyNoLiveKernelObjects(body, sizeof(KEVENT), "deleting event object");
    simk::detail::ForgetNamedObject(body);
}

_OBJECT_TYPE ThreadTypeObject = {"Thread", &ThreadDelete};
POBJECT_TYPE ThreadTypePointer = &ThreadTypeObject;
_OBJECT_TYPE EventTypeObject = {"Event", &EventDelete};
POBJECT_TYPE EventTypePointer = &EventTypeObject;

// The header of a live body, or NULL.
ObjectHeader* LiveHeader(PVOID body) {
    ObjectHeader* header = live.Find(body);
    return header != nullptr && header + 1 == body ? header : nullptr;
}

// Takes a reference.  Returns false (and takes nothing) when the body is no
// live object, or its last reference is being dropped.
bool Reference(PVOID body) {
    ObjectHeader* header = LiveHeader(body);
    if (header == nullptr)
        return false;
    auto references = ReferencesOf(header);
    LONG_PTR count = references.load(std::memory_order_relaxed);
    do {
        if (count <= 0)
            return false;
    } while (!references.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
    return true;
}

// Failures leave through here once the mutex is released, so that a handler
// may call back into the object manager.
[[noreturn]] void NotAnObject(PVOID body, const char* routine, const char* why = "") {
    simk::VerifierFailure(std::string(routine) + " on " + simk::detail::Hex(body) +
                          ", which is not a live object" + why);
}

} // namespace

POBJECT_TYPE* PsThreadType = &ThreadTypePointer;
POBJECT_TYPE* ExEventObjectType = &EventTypePointer;

namespace simk::detail {

PVOID ObCreateObject(POBJECT_TYPE Type, size_t BodySize) {
    const size_t bytes = std::max(sizeof(ObjectHeader) + BodySize, MIN_OBJECT_BYTES);
    void* memory = ::operator new(bytes, std::align_val_t(alignof(ObjectHeader)));
    auto* header = new (memory) ObjectHeader{OBJECT_MAGIC, 0, Type, 1, 0};
    PVOID body = header + 1;
    std::memset(body, 0, BodySize);
    // Published once made: whoever finds it here sees it whole.
    live.Set(body, header);
    return body;
}

HANDLE ObCreateHandle(PVOID Body) {
    if (!Reference(Body))
        NotAnObject(Body, "ObCreateHandle");
    std::lock_guard<std::mutex> guard(Om().mu);
    ObjectManager& om = Om();
    ++HeaderOf(Body)->Handles;
    size_t slot;
    if (om.freeSlots.size() > HANDLE_REUSE_DELAY) {
        slot = om.freeSlots.front();
        om.freeSlots.pop_front();
        om.handles[slot] = Body;
    } else {
        slot = om.handles.size();
        om.handles.push_back(Body);
    }
    return HandleOfSlot(slot);
}

NTSTATUS ObReferenceByHandle(HANDLE Handle, POBJECT_TYPE Type, PVOID* Body) {
    std::lock_guard<std::mutex> guard(Om().mu);
    size_t slot;
    if (!SlotOfHandle(Handle, &slot))
        return STATUS_INVALID_HANDLE;
    PVOID body = Om().handles[slot];
    if (Type != NULL && HeaderOf(body)->Type != Type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // A handle holds a reference, so its body is live.
    Reference(body);
    *Body = body;
    return STATUS_SUCCESS;
}

POBJECT_TYPE ObTypeOf(PVOID Body) {
    if (ObjectHeader* header = LiveHeader(Body))
        return header->Type;
    NotAnObject(Body, "ObTypeOf");
}

void ObCloseAllHandles() {
    std::vector<PVOID> bodies;
    {
        std::lock_guard<std::mutex> guard(Om().mu);
        // The machine is going down: no cleanup runs, only the references go.
        for (PVOID body : Om().handles)
            if (body != nullptr) {
                --HeaderOf(body)->Handles;
                bodies.push_back(body);
            }
        Om().handles.clear();
        Om().freeSlots.clear();
    }
    for (PVOID body : bodies)
        ObDereferenceObject(body);
}

} // namespace simk::detail

using namespace simk::detail;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    VerifyPassive("ObReferenceObjectByHandle");
    if (Object == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (AccessMode == UserMode &&
        ReferenceUserHandle(Handle, DesiredAccess, ObjectType, Object, HandleInformation, &status))
        return status;
    status = ObReferenceByHandle(Handle, ObjectType, Object);
    if (NT_SUCCESS(status) && HandleInformation != NULL) {
        // Handles of this machine are opened with every right.
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = DesiredAccess | STANDARD_RIGHTS_ALL | 0xFFFF;
    }
    return status;
}

VOID ObReferenceObject(PVOID Object) {
    if (!Reference(Object))
        NotAnObject(Object, "ObReferenceObject");
}

VOID ObDereferenceObject(PVOID Object) {
    ObjectHeader* header = LiveHeader(Object);
    if (header == nullptr)
        NotAnObject(Object, "ObDereferenceObject", " (dereferenced below zero?)");
    auto references = ReferencesOf(header);
    LONG_PTR count = references.load(std::memory_order_relaxed);
    do {
        // Another thread is dropping the last reference: this one was never held.
        if (count <= 0)
            NotAnObject(Object, "ObDereferenceObject", " (dereferenced below zero?)");
    } while (!references.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    if (count > 1)
        return;
    live.Clear(Object);
    POBJECT_TYPE type = header->Type;
    if (type != NULL && type->Delete != NULL)
        type->Delete(Object);
    header->Magic = 0;
    header->~ObjectHeader();
    ::operator delete(header, std::align_val_t(alignof(ObjectHeader)));
}

NTSTATUS ZwClose(HANDLE Handle) {
    VerifyPassive("ZwClose");
    PVOID body;
    bool last;
    {
        std::lock_guard<std::mutex> guard(Om().mu);
        size_t slot;
        if (!SlotOfHandle(Handle, &slot))
            return STATUS_INVALID_HANDLE;
        body = Om().handles[slot];
        Om().handles[slot] = nullptr;
        Om().freeSlots.push_back(slot);
        last = --HeaderOf(body)->Handles == 0;
    }
    // The handle's reference is still held while the type cleans up.
    POBJECT_TYPE type = HeaderOf(body)->Type;
    if (last && type != NULL && type->Cleanup != NULL)
        type->Cleanup(body);
    ObDereferenceObject(body);
    return STATUS_SUCCESS;
}
