// regsvr as a process on the test module: the registry it leaves, its lines
// and its exit codes.
#include "com_fixture.h"
#include "test_module.h"

#include <atlbase.h>

#include <filesystem>

namespace {

using comtest::ComMachineTest;
using comtest::DumpClasses;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Runs the tool in a process of its own and then reads the registry from the test's process. The
// two share nothing but the machine's folder, so what a test sees has really been stored there.
class RegsvrTest : public ComMachineTest {
protected:
    // Runs regsvr with `args` on the machine; its exit status and output.
    int Regsvr(const std::vector<std::string>& args, std::string* output) {
        hosttest::Program program;
        // The arguments go in as a vector, with no shell between, so "-i:any text" stays one
        // argument despite its blank.
        program.argv = {REGSVR_PATH};
        program.argv.insert(program.argv.end(), args.begin(), args.end());
        // Points the child at this test's temporary machine, the same root that DumpClasses reads.
        program.env = {"OSTREL_MACHINE=" + root_.path()};
        hosttest::ProgramProcess process(program);
        // The output is taken after the exit, so that it includes what the process prints last.
        int status = process.WaitExit();
        *output = process.Output();
        return status;
    }

    // Places a fresh copy of the test module and returns its path. The mode is set outright to
    // 0755, since a copy may take over a group-write bit from the built file, and a module that
    // group or others may write is refused. Calling it again overwrites the file and resets the
    // mode.
    std::string Module() {
        const std::string path = root_ / "thing.so";
        fs::copy_file(COM_TEST_MODULE, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return path;
    }
};

TEST_F(RegsvrTest, RegistersTheModuleSoThatItsClassCanBeCreated) {
    const std::string module = Module();
    std::string output;
    ASSERT_EQ(Regsvr({module}, &output), 0) << output;
    EXPECT_EQ(output, "DllRegisterServer in " + module + " succeeded.\n");

    const std::string clsid = "CLSID\\" COM_TEST_CLSID_TEXT;
    const std::string appid = "AppID\\" COM_TEST_APPID_TEXT;
    const std::string typelib = "TypeLib\\" COM_TEST_LIBID_TEXT;
    // The names with comtestmodule are the module's own and stay although the file is called
    // thing.so here. The two places that hold a path, InprocServer32 and win64, carry the file's
    // actual location.
    EXPECT_EQ(DumpClasses(root_.path()), (Lines{"AppID",
                                                "AppID\\comtestmodule.so",
                                                "AppID\\comtestmodule.so @AppID = '" COM_TEST_APPID_TEXT "'",
                                                appid,
                                                appid + " @ = 'comtestmodule'",
                                                "CLSID",
                                                clsid,
                                                clsid + " @ = 'ComTestThing Class'",
                                                clsid + "\\InprocServer32",
                                                clsid + "\\InprocServer32 @ = '" + module + "'",
                                                clsid + "\\InprocServer32 @ThreadingModel = 'Both'",
                                                clsid + "\\ProgID",
                                                clsid + "\\ProgID @ = 'comtest.thing.1'",
                                                clsid + "\\TypeLib",
                                                clsid + "\\TypeLib @ = '" COM_TEST_LIBID_TEXT "'",
                                                "comtest.thing.1",
                                                "comtest.thing.1 @ = 'ComTestThing Class'",
                                                "comtest.thing.1\\CLSID",
                                                "comtest.thing.1\\CLSID @ = '" COM_TEST_CLSID_TEXT "'",
                                                "TypeLib",
                                                typelib,
                                                typelib + "\\1.0",
                                                typelib + "\\1.0 @ = 'comtestmodule 1.0 Type Library'",
                                                typelib + "\\1.0\\0",
                                                typelib + "\\1.0\\0\\win64",
                                                typelib + "\\1.0\\0\\win64 @ = '" + module + "'"}));

    // Created in the test's process from what the other process registered, which shows that the
    // entries are usable and not just present.
    ATL::CComPtr<IComTestThing> thing;
    EXPECT_EQ(thing.CoCreateInstance(CLSID_ComTestThing), S_OK);
    // Emptied here because the same pointer is used for another creation below, and CComPtr
    // expects to be null at that point.
    thing.Release();

    // output is replaced by each run, so the comparison below sees this run's line alone.
    ASSERT_EQ(Regsvr({"-u", module}, &output), 0) << output;
    EXPECT_EQ(output, "DllUnregisterServer in " + module + " succeeded.\n");
    EXPECT_EQ(DumpClasses(root_.path()), (Lines{"AppID", "CLSID", "TypeLib"}));
    // The NoRemove key CLSID is still there, but without the class's own key the class counts as
    // not registered.
    EXPECT_EQ(thing.CoCreateInstance(CLSID_ComTestThing), REGDB_E_CLASSNOTREG);
}

TEST_F(RegsvrTest, InstallCallsDllInstallBothWays) {
    const std::string module = Module();
    std::string output;
    ASSERT_EQ(Regsvr({"-i:any text", module}, &output), 0) << output;
    EXPECT_EQ(output, "DllInstall in " + module + " succeeded.\n");
    EXPECT_FALSE(DumpClasses(root_.path()).empty());
    // With -i present, -u does not switch to DllUnregisterServer: the line names DllInstall, and
    // the registry shows that it took the removing direction.
    ASSERT_EQ(Regsvr({"-u", "-i", module}, &output), 0) << output;
    EXPECT_EQ(output, "DllInstall in " + module + " succeeded.\n");
    EXPECT_EQ(DumpClasses(root_.path()), (Lines{"AppID", "CLSID", "TypeLib"}));
}

TEST_F(RegsvrTest, AFailingRegistrationPrintsItsCodeAndExitsOne) {
    const std::string module = Module();
    // HKCR cannot be made: a file stands where its folder would be.
    const std::string classes = root_ / "registry/Machine/Software/Classes";
    // The parent folders have to exist, or the file that blocks the Classes folder could not be
    // made.
    fs::create_directories(root_ / "registry/Machine/Software");
    FILE* file = std::fopen(classes.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    std::string output;
    EXPECT_EQ(Regsvr({module}, &output), 1);
    // 0x8007 marks a Win32 error wrapped as an HRESULT, and the low half 03F8 is that error, 1016
    // in decimal.
    EXPECT_EQ(output, "DllRegisterServer in " + module + " failed: 0x800703F8\n"); // ERROR_REGISTRY_IO_FAILED
    // The install path reports the same cause, so the code is passed on unchanged whichever export
    // was called.
    EXPECT_EQ(Regsvr({"-i", module}, &output), 1);
    EXPECT_EQ(output, "DllInstall in " + module + " failed: 0x800703F8\n");
}

// A module that COM would refuse to load is not registered either: regsvr
// says why and exits 1, and the module's code does not run.
TEST_F(RegsvrTest, AModuleTheRuntimeWouldNotLoadIsRefusedWithTheCause) {
    struct Case {
        const char* name;
        fs::perms added;
    };
    // One write bit per row, so each is shown to be enough for a refusal by itself.
    const Case cases[] = {
        {"group-writable", fs::perms::group_write},
        {"world-writable", fs::perms::others_write},
    };
    for (const Case& c : cases) {
        // Copied anew for each row: the mode is back at 0755, so the group-write bit of the first
        // row does not carry over into the second.
        const std::string module = Module();
        // add keeps the other bits, giving 0775 for the first row and 0757 for the second.
        fs::permissions(module, c.added, fs::perm_options::add);
        // Both command forms are tried, since the check must come before either export is called.
        for (const std::vector<std::string>& args : {std::vector<std::string>{module}, {"-i", module}}) {
            std::string output;
            EXPECT_EQ(Regsvr(args, &output), 1) << c.name << " " << args[0];
            EXPECT_EQ(output, "regsvr: " + module +
                                  ": refused, COM would not load it: group or others may write it\n")
                << c.name << " " << args[0];
            // Checked after each run, so that a write by the first form could not be hidden by the
            // second.
            EXPECT_TRUE(DumpClasses(root_.path()).empty()) << c.name << " " << args[0];
        }
    }
}

TEST_F(RegsvrTest, WhatCannotBeCalledExitsOneWithALine) {
    std::string output;
    // A wrong command line is the usage's exit status, 2.
    EXPECT_EQ(Regsvr({}, &output), 2);
    EXPECT_EQ(output, "usage: regsvr [-u] [-i[:TEXT]] MODULE\n");
    // The module given is a good one, so the unknown option alone causes the usage line.
    EXPECT_EQ(Regsvr({"-x", Module()}, &output), 2);
    EXPECT_EQ(output, "usage: regsvr [-u] [-i[:TEXT]] MODULE\n");
    const std::string absent = root_ / "absent.so";
    EXPECT_EQ(Regsvr({absent}, &output), 1);
    EXPECT_EQ(output, "regsvr: " + absent + ": No such file or directory\n");
    const std::string text = root_ / "text.so";
    // Makes an empty file. It exists, which gets it past the error for a missing file, but it is
    // no library, so loading is the step that fails.
    std::fclose(std::fopen(text.c_str(), "w"));
    EXPECT_EQ(Regsvr({text}, &output), 1);
    // rfind with position 0 tests for a prefix. What follows the prefix is the loader's own
    // wording, which differs between systems, so it is not compared.
    EXPECT_EQ(output.rfind("regsvr: " + text + ": cannot load: ", 0), 0u) << output;
    // A library without the exports.
    const std::string library = REGSVR_LIBRARY;
    // Here loading succeeds and the lookup of the export is what fails, the last stage before a
    // call.
    EXPECT_EQ(Regsvr({library}, &output), 1);
    EXPECT_EQ(output, "regsvr: " + library + ": no entry point DllRegisterServer\n");
    // One check for all the runs above: none of them wrote to the registry.
    EXPECT_TRUE(DumpClasses(root_.path()).empty());
}

} // namespace
