// A temporary machine (its registry only) for one COM test, with COM
// initialized on the test's thread, and the helpers the tests share.
#pragma once

#include "simhost_process.h"

#include <com_internal.h>
#include <oleauto.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace comtest {

class ComMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("OSTREL_MACHINE", root_.path().c_str(), 1);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }

    void TearDown() override {
        OstrelComFailRegistrarWrites(ERROR_SUCCESS, 0);
        CoUninitialize();
        CoFreeUnusedLibraries();
        ::unsetenv("OSTREL_MACHINE");
    }

    hosttest::TempRoot root_;
};

// Every key under HKCR\<path> (or HKCR itself), depth first in the hive's
// order, one line per key ("Key\Sub") and per value ("Key\Sub @Name = text"
// or "@ = text" for the default value; a DWORD as its number).
std::vector<std::string> DumpClasses(const std::string& machineRoot);

// Sets HKCR\CLSID\{clsid}\InprocServer32's default value to `path`.
void RegisterInproc(const char* clsidText, const std::string& path);

// Whether the module file is loaded in this process now.
bool IsLoaded(const std::string& path);

// A UTF-16 string of 7-bit text, as a test writes one.
std::u16string Wide(const std::string& text);

} // namespace comtest
