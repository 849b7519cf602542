// The reader of sysfs-shaped trees behind the Fibre Channel classes: the
// conversions of the files' texts, a table each, and whole trees written by
// the test (fc_tree.h).
#include "fc_sysfs.h"
#include "fc_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using fcsysfs::Wwn;

// Checks how the short texts in sysfs files become names and numbers, first one string at a time
// and then through whole trees. Two parameter tables feed WwnText and NumberText; a row carries
// its input and the value it must give. Most SysfsReader tests share one path: fill the fixture's
// tree, call ReadHosts on its root, then compare the returned FC and iSCSI lists. The tree has to
// be written before ReadHosts, because the lists hold what was found at the time of the call. The
// closing test instead checks which root directory the environment selects.
struct WwnCase {
    const char* text;
    // An empty optional means the text was rejected, which stays distinct from a name whose eight
    // bytes are all zero.
    std::optional<Wwn> wwn;
};
class WwnText : public ::testing::TestWithParam<WwnCase> {};
TEST_P(WwnText, ParsesOrGivesNull) {
    EXPECT_EQ(GetParam().wwn, fcsysfs::ParseWwn(GetParam().text)) << GetParam().text;
}
// Short values fill from the right, so "0x1" sets only the eighth byte. Digits may be upper or
// lower case and blanks around the text are tolerated, but the 0x prefix is required and a
// seventeenth digit rejects the text instead of being dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, WwnText,
    ::testing::Values(WwnCase{"0x21000024ff5a0100", Wwn{0x21, 0, 0, 0x24, 0xff, 0x5a, 1, 0}},
                      WwnCase{"0x100000C0DD010203", Wwn{0x10, 0, 0, 0xc0, 0xdd, 1, 2, 3}},
                      WwnCase{"0x1", Wwn{0, 0, 0, 0, 0, 0, 0, 1}},
                      WwnCase{"  0x0000000000000002\n", Wwn{0, 0, 0, 0, 0, 0, 0, 2}},
                      WwnCase{"0x121000024ff5a0100", std::nullopt}, // 17 digits
                      WwnCase{"21000024ff5a0100", std::nullopt},    // no 0x
                      WwnCase{"0x", std::nullopt}, WwnCase{"", std::nullopt},
                      WwnCase{"0x2100zz24ff5a0100", std::nullopt}, WwnCase{"0x-1", std::nullopt}));

struct NumberCase {
    const char* what;
    // One signature for all converters lets a single table drive them; the small wrappers below
    // widen whatever each converter returns to 64 bits.
    uint64_t (*convert)(const char*);
    const char* text;
    // Malformed text is expected as 0, except for port types, where an unrecognised text gives 1,
    // the same value as "Unknown".
    uint64_t value;
};
class NumberText : public ::testing::TestWithParam<NumberCase> {};
TEST_P(NumberText, ConvertsOrGivesZero) {
    // The row's label and text are streamed because the generated test names carry only an index.
    EXPECT_EQ(GetParam().value, GetParam().convert(GetParam().text))
        << GetParam().what << " " << GetParam().text;
}
uint64_t PortId(const char* t) {
    return fcsysfs::ParsePortId(t);
}
uint64_t Frame(const char* t) {
    return fcsysfs::ParseFrameSize(t);
}
uint64_t U64(const char* t) {
    return fcsysfs::ParseUnsigned64(t);
}
uint64_t Type(const char* t) {
    return fcsysfs::PortTypeValue(t);
}
uint64_t Speed(const char* t) {
    return fcsysfs::SpeedBits(t);
}
uint64_t Cos(const char* t) {
    return fcsysfs::ClassOfServiceBits(t);
}
// Lists combine by OR: "2 Gbit, 4 Gbit, 8 Gbit" is 0x2 | 0x8 | 0x10 = 0x1a. The bits do not follow
// the speeds, since 10 Gbit is 0x4 and 4 Gbit is 0x8. An unknown entry is skipped and the rest
// kept, so "64 Gbit, 8 Gbit" gives 0x10. Too large a port id such as 0x1ffffffff gives 0 and is
// not cut to its low 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberText,
    ::testing::Values(
        NumberCase{"port id", PortId, "0x010200", 66048}, NumberCase{"port id", PortId, "0xfffffe", 0xfffffe},
        NumberCase{"port id", PortId, "zz", 0}, NumberCase{"port id", PortId, "010200", 0},
        NumberCase{"port id", PortId, "0x1ffffffff", 0}, NumberCase{"frame", Frame, "2048 bytes", 2048},
        NumberCase{"frame", Frame, "2112", 2112}, NumberCase{"frame", Frame, "bytes", 0},
        NumberCase{"frame", Frame, "-1 bytes", 0}, NumberCase{"frame", Frame, "4294967296 bytes", 0},
        NumberCase{"unique id", U64, "2377900603251687936", 2377900603251687936ULL},
        NumberCase{"unique id", U64, "18446744073709551616", 0}, NumberCase{"unique id", U64, "12ab", 0},
        // Port types, speeds and classes: every entry of each table once, and what anything else gives.
        NumberCase{"type", Type, "Unknown", 1}, NumberCase{"type", Type, "Other", 2},
        NumberCase{"type", Type, "Not Present", 3},
        NumberCase{"type", Type, "NPort (fabric via point-to-point)", 5},
        NumberCase{"type", Type, "NLPort (fabric via loop)", 6},
        NumberCase{"type", Type, "LPort (private loop)", 20},
        NumberCase{"type", Type, "Point-To-Point (direct nport connection)", 21},
        NumberCase{"type", Type, "FPort", 1}, NumberCase{"type", Type, "", 1},
        NumberCase{"speed", Speed, "1 Gbit", 0x1}, NumberCase{"speed", Speed, "2 Gbit", 0x2},
        NumberCase{"speed", Speed, "10 Gbit", 0x4}, NumberCase{"speed", Speed, "4 Gbit", 0x8},
        NumberCase{"speed", Speed, "8 Gbit", 0x10}, NumberCase{"speed", Speed, "16 Gbit", 0x20},
        NumberCase{"speed", Speed, "32 Gbit", 0x40}, NumberCase{"speed", Speed, "unknown", 0},
        NumberCase{"speed", Speed, "2 Gbit, 4 Gbit, 8 Gbit", 0x1a},
        NumberCase{"speed", Speed, "64 Gbit, 8 Gbit", 0x10}, NumberCase{"class", Cos, "Class 1", 0x2},
        NumberCase{"class", Cos, "Class 2, Class 3", 0xc}, NumberCase{"class", Cos, "Class 3", 0x8},
        NumberCase{"class", Cos, "Class F", 0}, NumberCase{"class", Cos, "", 0}));

class SysfsReader : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so hosts added in one test do not show
    // up in another.
    fctest::FakeTree tree_;
};

TEST_F(SysfsReader, TwoFcHostsInHostOrderWithEveryValue) {
    // Host 5 is added before host 2, yet host 2 must come first in the result: the order follows
    // the host numbers, not the order of creation.
    tree_.AddFcHost(5, fctest::FcHostFiles{});
    fctest::FcHostFiles second;
    second.portName = "0x100000c0dd010203";
    second.portId = "0x010500";
    second.speed = "4 Gbit";
    second.supportedSpeeds = "1 Gbit, 2 Gbit, 4 Gbit";
    second.supportedClasses = "Class 2, Class 3";
    second.portType = "LPort (private loop)";
    second.maxFrame = "2112 bytes";
    second.remotePorts = 1;
    tree_.AddFcHost(2, second);
    const fcsysfs::Hosts hosts = fcsysfs::ReadHosts(tree_.root());
    // A fatal check, because the lines below index the list and would read past its end if a host
    // were missing.
    ASSERT_EQ(2u, hosts.fc.size());
    EXPECT_TRUE(hosts.iscsi.empty());
    const fcsysfs::FcHost& h2 = hosts.fc[0];
    EXPECT_EQ(2u, h2.hostNumber);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    EXPECT_EQ((Wwn{0x10, 0, 0, 0xc0, 0xdd, 1, 2, 3}), h2.portWwn);
    EXPECT_EQ(0x010500u, h2.portFcId);
    EXPECT_EQ(0x8u, h2.portSpeed);
    // 1, 2 and 4 Gbit give 0x1 | 0x2 | 0x8 = 0xb.
    EXPECT_EQ(0xbu, h2.portSupportedSpeed);
    EXPECT_EQ(0xcu, h2.portSupportedClassofService);
    EXPECT_EQ(20u, h2.portType);
    EXPECT_EQ(2112u, h2.portMaxFrameSize);
    EXPECT_EQ(1u, h2.numberofDiscoveredPorts);
    const fcsysfs::FcHost& h5 = hosts.fc[1];
    EXPECT_EQ(5u, h5.hostNumber);
    EXPECT_EQ((Wwn{0x21, 0, 0, 0x24, 0xff, 0x5a, 1, 0}), h5.portWwn);
    EXPECT_EQ((Wwn{0x20, 0, 0, 0x24, 0xff, 0x5a, 1, 0}), h5.nodeWwn);
    EXPECT_EQ((Wwn{0x10, 0, 0, 0x05, 0x1e, 0x0f, 0, 1}), h5.fabricName);
    // 66048 is 0x010200, the port id text read as hexadecimal: 65536 + 512.
    EXPECT_EQ(66048u, h5.portFcId);
    EXPECT_EQ(5u, h5.portType);
    EXPECT_EQ(0x10u, h5.portSpeed);
    EXPECT_EQ(0x1au, h5.portSupportedSpeed);
    EXPECT_EQ(0x8u, h5.portSupportedClassofService);
    EXPECT_EQ(2048u, h5.portMaxFrameSize);
    EXPECT_EQ(3u, h5.numberofDiscoveredPorts);
    EXPECT_EQ("ostrel_fc", h5.adapter.driverName);
    EXPECT_EQ("OSF-8", h5.adapter.model);
    EXPECT_EQ("Simulated 8 Gbit Fibre Channel HBA", h5.adapter.modelDescription);
    EXPECT_EQ("SIM0024FF5A0100", h5.adapter.serialNumber);
    EXPECT_EQ("2.1.0", h5.adapter.firmwareVersion);
    EXPECT_EQ("1.0.0", h5.adapter.driverVersion);
    EXPECT_EQ("Ostrel Simulation", h5.adapter.manufacturer);
}

// An fc_host file wins over the scsi_host candidates; the later candidates of
// a list are read when the earlier ones are missing or empty.
TEST_F(SysfsReader, AdapterFieldsTakeTheFirstPresentCandidate) {
    fctest::FcHostFiles files;
    // Without the helper's scsi_host files, the adapter fields depend on the files written below,
    // which is why the serial number and driver name come out empty.
    files.scsiHost = false;
    tree_.AddFcHost(4, files);
    tree_.Write("class/fc_host/host4/model", "FROM-FC-HOST");
    tree_.Write("class/scsi_host/host4/model_name", "NOT-THIS");
    // The file exists but is empty, so it does not end the search and modeldesc supplies the
    // description.
    tree_.Write("class/scsi_host/host4/model_desc", "");
    tree_.Write("class/scsi_host/host4/modeldesc", "second candidate");
    tree_.Write("class/scsi_host/host4/fwrev", "9.9");
    const fcsysfs::Hosts hosts = fcsysfs::ReadHosts(tree_.root());
    ASSERT_EQ(1u, hosts.fc.size());
    EXPECT_EQ("FROM-FC-HOST", hosts.fc[0].adapter.model);
    EXPECT_EQ("second candidate", hosts.fc[0].adapter.modelDescription);
    EXPECT_EQ("9.9", hosts.fc[0].adapter.firmwareVersion);
    EXPECT_EQ("", hosts.fc[0].adapter.serialNumber);
    EXPECT_EQ("", hosts.fc[0].adapter.driverName);
}

TEST_F(SysfsReader, MalformedValuesGiveNullOrZeroAndTheRestStays) {
    fctest::FcHostFiles files;
    files.portId = "zz";
    files.portName = "0x121000024ff5a0100";
    // No file at all must give the same empty optional as the malformed port name above.
    files.fabricName.reset();
    tree_.AddFcHost(2, files);
    // Written after AddFcHost so that this text replaces the helper's value; in the opposite order
    // the helper would overwrite it.
    tree_.Write("class/fc_host/host2/maxframe_size", std::string(5000, '2'));
    // Matching the whole text would find no known type and give 1, so the expected 20 shows that
    // reading stops at the line break.
    tree_.Write("class/fc_host/host2/port_type", "LPort (private loop)\nsecond line");
    const fcsysfs::Hosts hosts = fcsysfs::ReadHosts(tree_.root());
    ASSERT_EQ(1u, hosts.fc.size());
    const fcsysfs::FcHost& h = hosts.fc[0];
    EXPECT_EQ(std::nullopt, h.portWwn);
    EXPECT_EQ(std::nullopt, h.fabricName);
    EXPECT_EQ(0u, h.portFcId);
    EXPECT_EQ(0u, h.portMaxFrameSize); // longer than a page: not read at all
    EXPECT_EQ(20u, h.portType);        // the first line only
    EXPECT_TRUE(h.nodeWwn.has_value());
    EXPECT_EQ(0x10u, h.portSpeed);
}

TEST_F(SysfsReader, IscsiHostsAreTheStorageManagementAdapters) {
    tree_.AddIscsiHost(3, "2377900603251687936");
    // An unreadable id costs only the id: the host stays in the list with uniqueAdapterId 0.
    tree_.AddIscsiHost(7, "not a number");
    const fcsysfs::Hosts hosts = fcsysfs::ReadHosts(tree_.root());
    EXPECT_TRUE(hosts.fc.empty());
    ASSERT_EQ(2u, hosts.iscsi.size());
    EXPECT_EQ(3u, hosts.iscsi[0].hostNumber);
    EXPECT_EQ(2377900603251687936ULL, hosts.iscsi[0].uniqueAdapterId);
    EXPECT_EQ("ostrel_iscsi", hosts.iscsi[0].adapter.driverName);
    EXPECT_EQ("OSI-10", hosts.iscsi[0].adapter.model);
    EXPECT_EQ(0u, hosts.iscsi[1].uniqueAdapterId);
}

// sysfs is made of links: class entries lead into the devices tree.
TEST_F(SysfsReader, FollowsSymbolicLinks) {
    tree_.AddFcHost(9, fctest::FcHostFiles{}, /*linked=*/true);
    const fcsysfs::Hosts hosts = fcsysfs::ReadHosts(tree_.root());
    ASSERT_EQ(1u, hosts.fc.size());
    EXPECT_EQ(9u, hosts.fc[0].hostNumber);
    EXPECT_EQ(66048u, hosts.fc[0].portFcId);
    EXPECT_EQ("ostrel_fc", hosts.fc[0].adapter.driverName);
}

TEST_F(SysfsReader, NoClassesOrNoTreeIsNoHost) {
    EXPECT_TRUE(fcsysfs::ReadHosts(tree_.root()).fc.empty());
    // A scsi_host entry alone makes no HBA; ordinary disk controllers such as this one have them
    // too.
    tree_.Write("class/scsi_host/host0/proc_name", "ahci");
    // The port name is valid here, but the directory name is not "host" followed by a number, so
    // the entry is passed over.
    tree_.Write("class/fc_host/notahost/port_name", "0x1");
    const fcsysfs::Hosts hosts = fcsysfs::ReadHosts(tree_.root());
    EXPECT_TRUE(hosts.fc.empty());
    EXPECT_TRUE(hosts.iscsi.empty());
    EXPECT_TRUE(fcsysfs::ReadHosts(tree_.root() + "/missing").fc.empty());
}

// OSTREL_SYSFS first, then the machine's export, then the host's own /sys.
TEST_F(SysfsReader, RootIsTheSettingThenTheMachinesExportThenSys) {
    fctest::ScopedEnv sysfs("OSTREL_SYSFS", tree_.root().c_str());
    EXPECT_EQ(tree_.root(), fcsysfs::SysfsRoot());
    fctest::FakeTree machine;
    // With this setting gone, the next choice applies although the outer object is still in scope.
    // Scoped objects end in reverse order, so this one is undone before the one it covers.
    fctest::ScopedEnv noSysfs("OSTREL_SYSFS", nullptr);
    fctest::ScopedEnv root("OSTREL_MACHINE", machine.root().c_str());
    // OSTREL_MACHINE is set, but its root has no sys directory yet, so the answer is still /sys.
    // The write below creates one and the next call picks it, which means the choice is made anew
    // on each call.
    EXPECT_EQ("/sys", fcsysfs::SysfsRoot());
    machine.Write("sys/class/fc_host/host2/port_name", "0x1");
    EXPECT_EQ(machine.root() + "/sys", fcsysfs::SysfsRoot());
}

} // namespace
