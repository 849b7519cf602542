// Topology: the embedded default, path derivation, the example file, and refusal of malformed files.
#include "storage_test_support.h"

#include <filesystem>
#include <map>
#include <set>

namespace simstor::testing {
namespace {

std::string ExampleFile() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../docs/example-topology.txt").string();
}

TEST(DefaultTopology, HasTwoTransportsTwoControllersAndBothModels) {
    const Topology t = Topology::Default();
    std::set<Transport> localTransports;
    for (const Hba& h : t.hbas) {
        if (h.host == 0) {
            localTransports.insert(h.transport);
        }
    }
    EXPECT_GE(localTransports.size(), 2u);
    ASSERT_GE(t.hosts.size(), 2u);

    std::map<uint32_t, int> portsPerController;
    for (const TargetPort& p : t.targetPorts) {
        ++portsPerController[p.controller];
    }
    EXPECT_EQ(portsPerController[*t.FindController("A")], 2);
    EXPECT_EQ(portsPerController[*t.FindController("B")], 2);

    std::set<std::string> products;
    std::set<uint32_t> owners;
    int others = 0;
    for (const Lun& l : t.luns) {
        if (l.vendor == "KORVAL") {
            products.insert(l.product);
            owners.insert(l.owner);
        } else {
            ++others;
        }
    }
    EXPECT_EQ(products, (std::set<std::string>{"KT58800", "ZQM"}));
    EXPECT_EQ(owners.size(), 2u) << "each controller owns some LUNs";
    EXPECT_EQ(others, 1);
}

TEST(DefaultTopology, EveryClaimedLunHasFourPathsFromEachHost) {
    const Topology t = Topology::Default();
    const std::vector<Path> paths = DerivePaths(t);
    for (uint32_t l = 0; l < t.luns.size(); ++l) {
        if (t.luns[l].vendor != "KORVAL") {
            continue;
        }
        std::map<uint32_t, int> perHost;
        std::set<uint32_t> controllers;
        for (const Path& p : paths) {
            if (p.lun == l) {
                ++perHost[p.host];
                controllers.insert(p.controller);
            }
        }
        EXPECT_EQ(perHost[0], 4) << t.luns[l].name;
        EXPECT_EQ(perHost[1], 4) << t.luns[l].name << " from the second host";
        EXPECT_EQ(controllers.size(), 2u);
    }
}

TEST(DefaultTopology, SecondHostSharesTheFabric) {
    const Topology t = Topology::Default();
    const uint32_t peer = *t.FindHost("peer");
    std::set<uint32_t> localPorts;
    std::set<uint32_t> peerPorts;
    for (const Link& k : t.links) {
        (t.hbas[k.hba].host == peer ? peerPorts : localPorts).insert(k.targetPort);
    }
    std::vector<uint32_t> shared;
    std::set_intersection(localPorts.begin(), localPorts.end(), peerPorts.begin(), peerPorts.end(),
                          std::back_inserter(shared));
    EXPECT_EQ(shared.size(), 4u);
}

TEST(PathDerivation, TargetIdsFollowTargetPortOrderNotLinkOrder) {
    Topology t = Topology::Default();
    const std::vector<Path> before = DerivePaths(t);
    std::reverse(t.links.begin(), t.links.end());
    const std::vector<Path> after = DerivePaths(t);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].targetPort, after[i].targetPort);
        EXPECT_EQ(before[i].targetId, after[i].targetId);
        EXPECT_EQ(before[i].lun, after[i].lun);
    }
    // fc0 is linked to A0, B0 and X0: target ids 0, 1, 2 in declaration order.
    Storage s(Topology::Default());
    const uint32_t fc0 = *s.topology().FindHba("fc0");
    EXPECT_EQ(s.path(*s.FindPath(fc0, 0, 0)).targetPort, *s.topology().FindTargetPort("A0"));
    EXPECT_EQ(s.path(*s.FindPath(fc0, 1, 3)).targetPort, *s.topology().FindTargetPort("B0"));
    EXPECT_EQ(s.path(*s.FindPath(fc0, 2, 0)).lun, *s.topology().FindLun("other0"));
    EXPECT_FALSE(s.FindPath(fc0, 2, 1).has_value()) << "the other array has one LUN";
}

TEST(TopologyFile, ExampleLoads) {
    const Topology t = LoadTopologyFile(ExampleFile());
    EXPECT_EQ(t.hosts.size(), 2u);
    EXPECT_EQ(t.hbas.size(), 3u);
    EXPECT_EQ(t.luns.size(), 2u);
    const Hba& iscsi = t.hbas[*t.FindHba("iscsi-b")];
    EXPECT_EQ(iscsi.transport, Transport::Iscsi);
    EXPECT_EQ(iscsi.iscsiName, "iqn.2025-01.example:node1");
    EXPECT_EQ(t.hbas[*t.FindHba("fc-a")].portWwn, 0x21000024FF100001ULL);
    const Lun& data = t.luns[*t.FindLun("data")];
    EXPECT_EQ(data.serial, "VD 0002");
    EXPECT_EQ(data.blocks, 0x1000000u);
    EXPECT_EQ(data.nonOwnerState, AccessState::Standby);
    ASSERT_EQ(data.designators.size(), 1u);
    EXPECT_EQ(std::string(data.designators[0].value.begin(), data.designators[0].value.end()),
              "KORVAL  VD  0002 ");

    // The file's storage answers through each of its six links.
    Storage s(t);
    EXPECT_EQ(s.paths().size(), 12u);
    EXPECT_EQ(s.PathsOfLun(*t.FindLun("quorum")).size(), 6u);
}

TEST(TopologyFile, SameTextGivesSamePaths) {
    const std::string text =
        "host h\nhba p host=h transport=sas port=1\ncontroller c array=a\n"
        "target-port t1 controller=c rtp=1 tpg=1\ntarget-port t2 controller=c rtp=2 tpg=1\n"
        "lun l array=a number=7 vendor=V product=P serial=S blocks=100 owner=c\n"
        "link p t2\nlink p t1\n";
    const std::vector<Path> paths = DerivePaths(ParseTopology(text));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].targetId, 0);
    EXPECT_EQ(paths[0].targetPort, 0u);
    EXPECT_EQ(paths[1].targetPort, 1u);
    EXPECT_EQ(paths[0].lunNumber, 7);
}

struct MalformedCase {
    const char* text;
    int line;
    const char* problem;
};

const char kHead[] = "host h\n"                                                               // 1
                     "hba p host=h transport=fc port=1\n"                                     // 2
                     "controller c array=a\n"                                                 // 3
                     "target-port t controller=c rtp=1 tpg=1\n"                               // 4
                     "lun l array=a number=0 vendor=V product=P serial=S blocks=8 owner=c\n"; // 5

const MalformedCase kMalformed[] = {
    {"bogus x\n", 6, "unknown keyword 'bogus'"},
    {"hba\n", 6, "hba: missing name"},
    {"hba q host=nobody transport=fc port=2\n", 6, "unknown host 'nobody'"},
    {"hba q host=h transport=scsi port=2\n", 6, "transport=scsi is not fc, iscsi or sas"},
    {"hba q host=h transport=fc\n", 6, "hba: missing port="},
    {"hba q host=h transport=fc port=300\n", 6, "port=300 is above 255"},
    {"hba q host=h transport=fc port=two\n", 6, "port=two is not a number"},
    {"hba q host=h transport=fc port=1\n", 6, "uses a port and bus another hba of its host uses"},
    {"hba q host=h transport=fc port=2 speed=8\n", 6, "unknown setting speed="},
    {"hba q host=h transport=fc port=2 port=3\n", 6, "port= is given twice"},
    {"hba q host=h transport=fc port=2 node-wwn=1234\n", 6, "not a 16-digit world wide name"},
    {"hba q host=h transport=fc port=2 extra\n", 6, "unexpected word 'extra'"},
    {"host h\n", 6, "two hosts named 'h'"},
    {"target-port u controller=c rtp=1 tpg=2\n", 6, "repeats a relative port id"},
    {"target-port u controller=z rtp=2 tpg=2\n", 6, "unknown controller 'z'"},
    {"lun m array=a number=0 vendor=V product=P serial=S2 blocks=8 owner=c\n", 6, "repeats a LUN number"},
    {"lun m array=a number=1 vendor=TOOLONGVENDOR product=P serial=S2 blocks=8 owner=c\n", 6,
     "vendor of 1 to 8"},
    {"lun m array=a number=1 vendor=V product=P serial=S2 blocks=0 owner=c\n", 6, "has no blocks"},
    {"lun m array=a number=1 vendor=V product=P serial=S2 blocks=8 owner=c block-size=520\n", 6,
     "block size"},
    {"lun m array=a number=1 vendor=V product=P serial=S2 blocks=8 owner=c alua=sometimes\n", 6,
     "alua=sometimes"},
    {"lun m array=a number=1 vendor=V product=P serial=S2 blocks=8 owner=c non-owner=transitioning\n", 6,
     "non-owner=transitioning"},
    {"lun m array=b number=1 vendor=V product=P serial=S2 blocks=8 owner=c\n", 6,
     "owned by a controller of another array"},
    {"lun m array=a number=1 vendor=V product=\"P Q serial=S2 blocks=8 owner=c\n", 6,
     "quoted value is not closed"},
    {"link p\n", 6, "expected 'link <hba> <target-port>'"},
    {"link p nowhere\n", 6, "unknown target port 'nowhere'"},
    {"link p t\nlink p t\n", 7, "linked twice"},
    {"designator l codeset=binary type=3 value=abc\n", 6, "even number of hexadecimal digits"},
    {"designator l codeset=ebcdic type=3 value=ab\n", 6, "codeset=ebcdic"},
    {"designator nolun codeset=binary type=3 value=ab\n", 6, "unknown lun 'nolun'"},
    {"# fine\n\n   \nhost=h\n", 9, "starts with a keyword"},
};

TEST(TopologyFile, MalformedLinesAreRefusedWithTheirLineNumber) {
    for (const MalformedCase& c : kMalformed) {
        SCOPED_TRACE(c.text);
        try {
            ParseTopology(std::string(kHead) + c.text);
            ADD_FAILURE() << "accepted";
        } catch (const TopologyError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line) + ":"), std::string::npos);
        }
    }
}

TEST(TopologyFile, WholeFileProblemsHaveNoLine) {
    try {
        ParseTopology("# nothing but a comment\n");
        ADD_FAILURE() << "accepted";
    } catch (const TopologyError& e) {
        EXPECT_EQ(e.line(), 0);
        EXPECT_EQ(e.problem(), "no host");
    }
    EXPECT_THROW(LoadTopologyFile("/nonexistent/topology.txt"), TopologyError);
}

TEST(TopologyFile, CommentsQuotesAndHexNumbers) {
    const Topology t =
        ParseTopology("host h # the only host\n"
                      "hba p host=h transport=iscsi port=0x10 bus=2\n"
                      "controller c array=a\n"
                      "target-port t controller=c rtp=0x0101 tpg=7\n"
                      "lun l array=a number=3 vendor=\"A B\" product=\"P#1\" serial=S blocks=0x20 "
                      "owner=c alua=both\n"
                      "designator l codeset=binary type=3 value=0x600A0B80\n");
    EXPECT_EQ(t.hbas[0].portNumber, 16);
    EXPECT_EQ(t.hbas[0].bus, 2);
    EXPECT_EQ(t.hbas[0].iscsiName, "iqn.2025-01.sim.ostrel:h.p") << "an iSCSI port gets a name of its own";
    EXPECT_EQ(t.targetPorts[0].relativeId, 0x101);
    EXPECT_EQ(t.luns[0].vendor, "A B");
    EXPECT_EQ(t.luns[0].product, "P#1");
    EXPECT_EQ(t.luns[0].blocks, 32u);
    EXPECT_EQ(t.luns[0].alua, AluaSupport::Both);
    EXPECT_EQ(t.luns[0].designators[0].value, (Bytes{0x60, 0x0A, 0x0B, 0x80}));
}

TEST(TopologyValidation, StorageRefusesAnInvalidTopology) {
    Topology t = Topology::Default();
    t.luns[0].owner = *t.FindController("X");
    EXPECT_THROW(Storage{t}, TopologyError);
}

} // namespace
} // namespace simstor::testing
