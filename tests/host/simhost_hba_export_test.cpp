// simhost exports its HBAs under <machine root>/sys from the moment it is
// ready, rewrites the export when simctl changes the fabric, and takes it
// away when it stops.
//
//   fc0    (port 2) ---- A0, B0 (korval), X0 (other)
//   iscsi0 (port 3) ---- A1, B1 (korval)
#include "clients.h"
#include "simhost_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hosttest {
namespace {

namespace fs = std::filesystem;

// A file that is missing or empty gives an empty string, so the caller's comparison fails with a
// readable difference.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The error code overloads keep a missing directory from throwing; it counts as 0 entries.
size_t Entries(const std::string& dir, const std::string& prefix) {
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        count += it->path().filename().string().rfind(prefix, 0) == 0;
    return count;
}

TEST(SimhostHbaExport, FollowsTheTopologyAndTheFabricUntilTheMachineStops) {
    // Declared before the host, so it is destroyed after it: the directory goes only once the
    // process has ended.
    TempRoot root;
    ::setenv("OSTREL_MACHINE", root.path().c_str(), 1);
    SimhostProcess host(root.path(), {"--memory"});
    ASSERT_TRUE(host.WaitReady()) << host.Output();
    const std::string sys = root / "sys";
    EXPECT_TRUE(fs::is_symlink(sys));
    EXPECT_EQ("0x21000024ff5a0100", ReadLine(sys + "/class/fc_host/host2/port_name"));
    EXPECT_EQ("0x20000024ff5a0100", ReadLine(sys + "/class/fc_host/host2/node_name"));
    EXPECT_EQ("ostrel_fc", ReadLine(sys + "/class/scsi_host/host2/proc_name"));
    EXPECT_TRUE(fs::is_directory(sys + "/class/iscsi_host/host3"));
    // This attribute is in decimal, while the port and node names above are in hexadecimal with
    // 0x.
    EXPECT_EQ(std::to_string(0x21000024FF5A0200ULL), ReadLine(sys + "/class/scsi_host/host3/unique_id"));
    EXPECT_EQ(1u, Entries(sys + "/class/fc_host", "host"));
    // One remote port for each of fc0's links: A0, B0 and X0.
    EXPECT_EQ(3u, Entries(sys + "/class/fc_remote_ports", "rport-2:"));

    std::string answer;
    ASSERT_TRUE(Simctl("fail link fc0 A0", &answer)) << answer;
    // Read right after the answer, without waiting, so the export has to be rewritten before
    // simctl gets its reply.
    EXPECT_EQ(2u, Entries(sys + "/class/fc_remote_ports", "rport-2:"));
    ASSERT_TRUE(Simctl("fail hba fc0", &answer)) << answer;
    EXPECT_EQ("Linkdown", ReadLine(sys + "/class/fc_host/host2/port_state"));
    EXPECT_EQ(0u, Entries(sys + "/class/fc_remote_ports", "rport-2:"));
    // The HBA and the link failed separately, so both must be restored before the count is back to
    // 3.
    ASSERT_TRUE(Simctl("restore hba fc0", &answer)) << answer;
    ASSERT_TRUE(Simctl("restore link fc0 A0", &answer)) << answer;
    EXPECT_EQ("Online", ReadLine(sys + "/class/fc_host/host2/port_state"));
    EXPECT_EQ(3u, Entries(sys + "/class/fc_remote_ports", "rport-2:"));

    // Stop returns only after the process has ended, so the checks below cannot run ahead of its
    // cleanup.
    EXPECT_EQ(0, host.Stop()) << host.Output();
    EXPECT_FALSE(fs::exists(sys));
    // exists follows the link and would also be false for a dangling one, so the link itself is
    // checked too.
    EXPECT_FALSE(fs::is_symlink(sys));
}

} // namespace
} // namespace hosttest
