// What the driver tests share: a machine of their own for each test (a
// temporary machine root whose registry holds the driver's service key),
// the kernel stand-in on its virtual clock, and a pool ledger that must be
// empty at the end.  The verifier is on throughout: a broken lock order or
// IRQL rule stops the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <simkernel.h>

#include "registry.h"
#include "trace.h"

namespace driver_test {

constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM";
constexpr char16_t kParametersKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM\\Parameters";
constexpr char16_t kPoliciesKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OstrelDSM\\Parameters\\Policies";

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-dsm-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root_ = pattern;
        simk::SetMachineRoot(root_);
        simk::Start();
        savedFlags_ = ReadNoFence(&gGmTraceFlags);
        gGmServiceKeyPath = kServiceKey;
        // The service key, made one level at a time as an installer would.
        std::u16string path;
        for (PCWSTR part : {u"\\Registry", u"\\Machine", u"\\System", u"\\CurrentControlSet", u"\\Services",
                            u"\\OstrelDSM"}) {
            path += part;
            if (path.size() > std::char_traits<char16_t>::length(u"\\Registry\\Machine")) {
                ASSERT_NO_FATAL_FAILURE(MakeKey(path.c_str()));
            }
        }
        simk::TakeDbgPrint();
    }

    void TearDown() override {
        simk::FailRegistryWrites(0);
        simk::ClearAllocationFaults();
        InterlockedExchange(&gGmTraceFlags, savedFlags_);
        gGmServiceKeyPath = NULL;
        EXPECT_EQ("", simk::LeakReport());
        simk::Stop();
        std::filesystem::remove_all(root_);
    }

    static void SetTraceFlags(ULONG flags) { InterlockedExchange(&gGmTraceFlags, (LONG)flags); }

    static void MakeKey(PCWSTR path) {
        ASSERT_EQ(STATUS_SUCCESS, RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(path)));
    }

    static void StoreDword(PCWSTR key, PCWSTR name, ULONG value) {
        ASSERT_EQ(STATUS_SUCCESS,
                  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key, name, REG_DWORD, &value, sizeof(value)));
    }

    static void StoreText(PCWSTR key, PCWSTR name, ULONG value) {
        std::string narrow = std::to_string(value);
        std::u16string text(narrow.begin(), narrow.end());
        ASSERT_EQ(STATUS_SUCCESS, RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key, name, REG_SZ, text.data(),
                                                        (ULONG)((text.size() + 1) * sizeof(char16_t))));
    }

    static bool OpenKey(PCWSTR path, HANDLE* key) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        return NT_SUCCESS(ZwOpenKey(key, KEY_READ, &attributes));
    }

    static bool KeyExists(PCWSTR path) {
        HANDLE key = NULL;
        if (!OpenKey(path, &key))
            return false;
        ZwClose(key);
        return true;
    }

    // The REG_DWORD a key holds, read without the routines under test: false
    // when the key or value is missing or not a 4-byte REG_DWORD.
    static bool ReadBack(PCWSTR path, PCWSTR valueName, ULONG* value) {
        HANDLE key = NULL;
        if (!OpenKey(path, &key))
            return false;
        UNICODE_STRING valueString;
        RtlInitUnicodeString(&valueString, valueName);
        UCHAR buffer[64];
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        ULONG length = 0;
        NTSTATUS status =
            ZwQueryValueKey(key, &valueString, KeyValuePartialInformation, info, sizeof(buffer), &length);
        ZwClose(key);
        if (!NT_SUCCESS(status) || info->Type != REG_DWORD || info->DataLength != sizeof(ULONG))
            return false;
        std::memcpy(value, info->Data, sizeof(ULONG));
        return true;
    }

    std::string root_;
    LONG savedFlags_ = 0;
};

// True when a text (what the debugger printed) holds a line part.
inline bool Printed(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace driver_test
