// Topology: the embedded default, path derivation, the example file, and refusal of malformed files.
#include "storage_test_support.h"

#include <filesystem>
#include <map>
#include <set>

namespace simstor::testing {
namespace {

// Built from this source's path as the compiler saw it, so the source tree must be reachable when
// the test runs.
std::string ExampleFile() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../docs/example-topology.txt").string();
}

TEST(DefaultTopology, HasTwoTransportsTwoControllersAndBothModels) {
    const Topology t = Topology::Default();
    std::set<Transport> localTransports;
    for (const Hba& h : t.hbas) {
        // Host index 0 is taken as the local host; transports used only by other hosts do not
        // count towards the two.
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
    // A controller without ports would get a fresh zero entry from operator[], and so fail the
    // comparison rather than go unnoticed.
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
    // Comparing whole sets means an extra product fails just as a missing one does.
    EXPECT_EQ(products, (std::set<std::string>{"KT58800", "ZQM"}));
    EXPECT_EQ(owners.size(), 2u) << "each controller owns some LUNs";
    EXPECT_EQ(others, 1);
}

// Walks the derived paths once for each LUN, counting them per host while gathering controllers
// over all hosts. The counts check redundancy from each side; the set checks that the paths do not
// all end at one controller.
TEST(DefaultTopology, EveryClaimedLunHasFourPathsFromEachHost) {
    const Topology t = Topology::Default();
    const std::vector<Path> paths = DerivePaths(t);
    for (uint32_t l = 0; l < t.luns.size(); ++l) {
        // The LUN of the other vendor sits behind another array and is not held to four paths.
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
    // Sorts each link's target port by who owns the linking HBA: the peer's go to one set,
    // everyone else's to the other. A port reached over several links counts once.
    for (const Link& k : t.links) {
        (t.hbas[k.hba].host == peer ? peerPorts : localPorts).insert(k.targetPort);
    }
    std::vector<uint32_t> shared;
    // set_intersection needs sorted input, which std::set provides.
    std::set_intersection(localPorts.begin(), localPorts.end(), peerPorts.begin(), peerPorts.end(),
                          std::back_inserter(shared));
    EXPECT_EQ(shared.size(), 4u);
}

TEST(PathDerivation, TargetIdsFollowTargetPortOrderNotLinkOrder) {
    Topology t = Topology::Default();
    const std::vector<Path> before = DerivePaths(t);
    // Reversal would expose ids handed out in link order: X0, declared after A0 and B0, could then
    // come before them on fc0.
    std::reverse(t.links.begin(), t.links.end());
    const std::vector<Path> after = DerivePaths(t);
    // Has to be an ASSERT, because the loop indexes both vectors by the size of the first.
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].targetPort, after[i].targetPort);
        EXPECT_EQ(before[i].targetId, after[i].targetId);
        EXPECT_EQ(before[i].lun, after[i].lun);
    }
    // fc0 is linked to A0, B0 and X0: target ids 0, 1, 2 in declaration order.
    Storage s(Topology::Default());
    // FindPath here takes the HBA, the target id and the LUN number. So (fc0, 1, 3) is LUN 3
    // behind the second target, B0, and (fc0, 2, 0) is the single LUN behind X0.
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
    // The name in the file is 16 hexadecimal digits, read as one number with the first digit most
    // significant.
    EXPECT_EQ(t.hbas[*t.FindHba("fc-a")].portWwn, 0x21000024FF100001ULL);
    const Lun& data = t.luns[*t.FindLun("data")];
    EXPECT_EQ(data.serial, "VD 0002");
    EXPECT_EQ(data.blocks, 0x1000000u);
    EXPECT_EQ(data.nonOwnerState, AccessState::Standby);
    // Stops the test before designators[0] is read from an empty vector.
    ASSERT_EQ(data.designators.size(), 1u);
    // The comparison covers the inner runs of spaces and the trailing one, so a parser that
    // trimmed or collapsed the quoted value would fail.
    EXPECT_EQ(std::string(data.designators[0].value.begin(), data.designators[0].value.end()),
              "KORVAL  VD  0002 ");

    // The file's storage answers through each of its six links.
    Storage s(t);
    // Two LUNs, each seen over six links, make 12 paths; quorum accounts for six of them.
    EXPECT_EQ(s.paths().size(), 12u);
    EXPECT_EQ(s.PathsOfLun(*t.FindLun("quorum")).size(), 6u);
}

TEST(TopologyFile, SameTextGivesSamePaths) {
    // The links name t2 before t1 on purpose. Target ids follow the declaration of the ports, so
    // t1 still gets id 0 and the first path.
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
    // This is the number= setting, not the LUN's index, which is 0 here.
    EXPECT_EQ(paths[0].lunNumber, 7);
}

// `text` is appended to kHead, `line` is the line expected in the error counted from the start of
// the joined text, and `problem` is a part of the expected message.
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
            // Reached only if the parser threw nothing. An exception of another type is not caught
            // below and fails the test by itself.
            ADD_FAILURE() << "accepted";
        } catch (const TopologyError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line) + ":"), std::string::npos);
        }
    }
}

// Names become file names, console words and messages: a name with a control character or longer than
// a line, and a LUN whose bytes no 64-bit offset reaches, are refused at their line.
TEST(TopologyFile, UnfitNamesAndSizesAreRefusedWithTheirLineNumber) {
    // The text is a std::string, not a char pointer, because one row carries a NUL that would cut
    // a C string short.
    struct Row {
        std::string line;
        const char* problem;
    };
    // 10 << 20 is 10485760, the length the expected messages quote.
    const std::string tenMegabytes(10u << 20, 'n');
    // The block limits come from a signed 64-bit offset: 18014398509481984 blocks of 512 bytes are
    // exactly 2^63 bytes, one more than it can hold, and so are 2251799813685248 blocks of 4096.
    // Names may have 64 characters, so 65 is the smallest refused length. The NUL is added as a
    // separate character, since a literal would end there.
    const Row rows[] = {
        {std::string("lun m") + '\0' + "x array=a number=1 vendor=V product=P serial=S2 blocks=8 owner=c\n",
         "lun name 'm\\x00x' has a control character"},
        {"host " + tenMegabytes + "\n", "host name of 10485760 characters is longer than 64"},
        {"controller " + std::string(65, 'c') + " array=a\n", "controller name of 65 characters"},
        {"hba \"p\x01\" host=h transport=fc port=2\n", "hba name 'p\\x01' has a control character"},
        {"target-port \"u\x7f\" controller=c rtp=2 tpg=1\n", "control character"},
        {"controller d array=\"a\x02\"\n", "controller 'd': array name 'a\\x02' has a control character"},
        {"controller d array=" + tenMegabytes + "\n", "array name of 10485760 characters"},
        {"lun m array=a number=1 vendor=V product=P serial=S2 blocks=18446744073709551615 owner=c\n",
         "more blocks than a 64-bit byte offset reaches"},
        {"lun m array=a number=1 vendor=V product=P serial=S2 blocks=18014398509481984 owner=c\n",
         "more blocks than a 64-bit byte offset reaches (at most 18014398509481983 of 512 bytes)"},
        {"lun m array=a number=1 vendor=V product=P serial=S2 blocks=2251799813685248 block-size=4096 "
         "owner=c\n",
         "more blocks than a 64-bit byte offset reaches"},
        {"lun " + tenMegabytes + " array=a number=1 vendor=V product=P serial=S2 blocks=8 owner=c\n",
         "lun name of 10485760 characters"},
        {"link p " + tenMegabytes + "\n", "unknown target port 'nnnn"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.problem);
        try {
            ParseTopology(std::string(kHead) + row.line);
            ADD_FAILURE() << "accepted";
        } catch (const TopologyError& e) {
            EXPECT_EQ(e.line(), 6);
            // Only the start of the message is printed, so a failure does not put a ten-megabyte
            // name in the log.
            EXPECT_NE(e.problem().find(row.problem), std::string::npos) << e.problem().substr(0, 200);
            // The offending name must be shortened or left out of the message, as quoting it in
            // full would break this limit.
            EXPECT_LT(e.problem().size(), 200u) << "a message stays one short line";
        }
    }
    // The largest of each: accepted.
    const Topology t =
        ParseTopology(std::string(kHead) + "lun " + std::string(64, 'm') +
                      " array=a number=1 vendor=V product=P serial=S2 blocks=18014398509481983 owner=c\n"
                      "lun k array=a number=2 vendor=V product=P serial=S3 blocks=2251799813685247 "
                      "block-size=4096 owner=c\n");
    // Index 0 is the LUN from kHead. One block below the refused sizes, 18014398509481983 * 512 is
    // 2^63 - 512, which still fits.
    EXPECT_EQ(t.luns[1].blocks, 18014398509481983u);
    EXPECT_EQ(t.luns[2].blocks, 2251799813685247u);
}

// A file is checked once, each line against the lines before it: a large topology reads in one pass
// (the whole file used to be checked again after every line), and of several problems the first line's
// is the one reported.
TEST(TopologyFile, LargeFileIsCheckedInOnePassAndTheFirstProblemIsReported) {
    // Must stay a multiple of 250: the text is built as kLuns / 250 = 200 arrays, each with one
    // controller, one port and 250 LUNs.
    constexpr int kLuns = 50000;
    std::string text = "host h\nhba p host=h transport=fc port=1\n";
    for (int array = 0; array < kLuns / 250; ++array) {
        const std::string a = std::to_string(array);
        text += "controller c" + a + " array=a" + a + "\ntarget-port t" + a + " controller=c" + a +
                " rtp=1 tpg=1\n";
        for (int n = 0; n < 250; ++n) {
            text += "lun l" + a + "-" + std::to_string(n) + " array=a" + a + " number=" + std::to_string(n) +
                    " vendor=V product=P serial=S" + a + "-" + std::to_string(n) + " blocks=8 owner=c" + a +
                    "\n";
        }
    }
    // Only the first 100 of the 200 ports are linked, hence 100 * 250 = 25000 paths through the
    // one HBA.
    for (int array = 0; array < 100; ++array) {
        text += "link p t" + std::to_string(array) + "\n";
    }
    // Two opening lines, 252 for each array (controller, port and 250 LUNs) and 100 links: 2 + 200
    // * 252 + 100 = 50502. The first appended line is therefore 50503.
    const int lines = 2 + (kLuns / 250) * 252 + 100;
    const Topology t = ParseTopology(text);
    EXPECT_EQ(t.luns.size(), static_cast<size_t>(kLuns));
    EXPECT_EQ(DerivePaths(t).size(), 100u * 250u);

    struct Row {
        std::string more;
        int line;
        const char* problem;
    };
    // Number 250 is free in a0, whose LUNs run from 0 to 249, so the first row repeats only a
    // name. l199-249 is the last LUN declared, and it has to be found for its bad value to be
    // reached. The last two rows hold two faulty lines each and expect the first one's message.
    const Row rows[] = {
        {"lun l0-0 array=a0 number=250 vendor=V product=P serial=X blocks=8 owner=c0\n", lines + 1,
         "two luns named 'l0-0'"},
        {"designator l199-249 codeset=binary type=3 value=abc\n", lines + 1, "even number"},
        {"hba q host=h transport=fc port=1\nlun l0-0 array=a0 number=250 vendor=V product=P serial=X "
         "blocks=8 "
         "owner=c0\n",
         lines + 1, "uses a port and bus"},
        {"link p t0\nhba q host=h transport=fc port=1\n", lines + 1, "linked twice"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.problem);
        try {
            ParseTopology(text + row.more);
            ADD_FAILURE() << "accepted";
        } catch (const TopologyError& e) {
            EXPECT_EQ(e.line(), row.line);
            EXPECT_NE(e.problem().find(row.problem), std::string::npos) << e.what();
        }
    }
}

// What is built in code is checked by the same rules.
TEST(TopologyValidation, BuiltTopologiesMeetTheFileRules) {
    // `spoil` breaks one thing in a default topology. The lambdas capture nothing, which lets them
    // convert to a plain function pointer.
    struct Row {
        const char* what;
        void (*spoil)(Topology&);
        const char* problem;
    };
    // The rows index into the default topology, so they depend on its order: port 1 must not
    // itself be A0, and controller 2 must be X. The explicit length 3 keeps the NUL and the t
    // after it in the name.
    const Row rows[] = {
        {"a NUL in a name", [](Topology& t) { t.luns[1].name = std::string("k\0t", 3); },
         "control character"},
        {"a long name", [](Topology& t) { t.hosts[1].name = std::string(100, 'p'); }, "of 100 characters"},
        {"too many blocks", [](Topology& t) { t.luns[0].blocks = UINT64_MAX; }, "64-bit byte offset"},
        {"a duplicate name", [](Topology& t) { t.targetPorts[1].name = "A0"; },
         "two target-ports named 'A0'"},
        {"no array", [](Topology& t) { t.controllers[2].array.clear(); }, "controller 'X' names no array"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh copy for each row keeps one row's damage out of the next.
        Topology t = Topology::Default();
        row.spoil(t);
        try {
            ValidateTopology(t);
            ADD_FAILURE() << "accepted";
        } catch (const TopologyError& e) {
            // No text was parsed, so there is no line to name and the error carries 0.
            EXPECT_EQ(e.line(), 0);
            EXPECT_NE(e.problem().find(row.problem), std::string::npos) << e.what();
        }
    }
}

TEST(TopologyFile, WholeFileProblemsHaveNoLine) {
    try {
        // Each line is fine by itself; the fault shows only once the whole text is read, so it
        // belongs to no line.
        ParseTopology("# nothing but a comment\n");
        ADD_FAILURE() << "accepted";
    } catch (const TopologyError& e) {
        EXPECT_EQ(e.line(), 0);
        EXPECT_EQ(e.problem(), "no host");
    }
    // A file that cannot be read raises the same exception type as a malformed one, so callers
    // need one handler.
    EXPECT_THROW(LoadTopologyFile("/nonexistent/topology.txt"), TopologyError);
}

TEST(TopologyFile, CommentsQuotesAndHexNumbers) {
    // A # begins a comment after `host h` but is plain data inside the quotes of "P#1". Numbers
    // may be hexadecimal: 0x10 is port 16, and 0x20 is 32 blocks.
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
    // No iSCSI name is given in the text, so one is made that ends in the host and HBA names, h.p.
    EXPECT_EQ(t.hbas[0].iscsiName, "iqn.2025-01.sim.ostrel:h.p") << "an iSCSI port gets a name of its own";
    EXPECT_EQ(t.targetPorts[0].relativeId, 0x101);
    EXPECT_EQ(t.luns[0].vendor, "A B");
    EXPECT_EQ(t.luns[0].product, "P#1");
    EXPECT_EQ(t.luns[0].blocks, 32u);
    EXPECT_EQ(t.luns[0].alua, AluaSupport::Both);
    // The 0x prefix is not part of the value: the eight digits after it give four bytes.
    EXPECT_EQ(t.luns[0].designators[0].value, (Bytes{0x60, 0x0A, 0x0B, 0x80}));
}

TEST(TopologyValidation, StorageRefusesAnInvalidTopology) {
    Topology t = Topology::Default();
    // X is a controller of the other array, so the LUN's owner is outside its own array. The
    // Storage constructor has to refuse this itself, as nothing here calls ValidateTopology first.
    t.luns[0].owner = *t.FindController("X");
    EXPECT_THROW(Storage{t}, TopologyError);
}

} // namespace
} // namespace simstor::testing
