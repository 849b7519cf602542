// What the persistent-reservation tests share: the verification fixture's
// claimed paths over the default storage, this host's key set by the test,
// the service key in the context (so the key can be saved), and the second
// host of the storage acting through its own nexuses.
//
//   local host  fc0 ---- A0, B0      array "korval": every LUN reached by
//               iscsi0 - A1, B1      four local and four peer nexuses
//   peer host   peer-fc0 ---- A0, B0
//               peer-sas0 --- A1, B1
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <scsi.h>

#include "pathselect_fixture.h"
#include "resv_prcmd.h"
#include "resv_prkey.h"
#include "resv_cluster.h"
#include "verify_fixture.h"

namespace pr_test {

constexpr ULONGLONG kHostKey = 0x01DA5E5E12345678ull;
constexpr ULONGLONG kPreviousKey = 0x01DA000087654321ull;
constexpr ULONGLONG kPeerKey = 0x5045455200000042ull;

// The 8 bytes of a key as every host of the cluster writes it.
inline simstor::PrKey KeyBytes(ULONGLONG key) {
    simstor::PrKey bytes;
    std::memcpy(bytes.data(), &key, sizeof(key));
    return bytes;
}

// The second host of the storage: PERSISTENT RESERVE and media commands
// through its own nexuses, as another initiator.
class PeerHost {
public:
    explicit PeerHost(simstor::Storage& storage) : storage_(storage) {}

    std::vector<simstor::PathId> Paths(uint32_t lun) const {
        std::vector<simstor::PathId> paths;
        for (simstor::PathId id : storage_.PathsOfLun(lun))
            if (storage_.path(id).host == 1)
                paths.push_back(id);
        return paths;
    }

    // PERSISTENT RESERVE OUT through the first peer nexus: its SCSI status.
    uint8_t Prout(uint32_t lun, UCHAR serviceAction, ULONGLONG key, ULONGLONG serviceActionKey) {
        UCHAR parameters[24] = {};
        std::memcpy(parameters, &key, sizeof(key));
        std::memcpy(parameters + 8, &serviceActionKey, sizeof(serviceActionKey));
        const UCHAR cdb[10] = {SCSIOP_PERSISTENT_RESERVE_OUT,
                               serviceAction,
                               GM_PR_TYPE_EXCLUSIVE_REGISTRANTS,
                               0,
                               0,
                               0,
                               0,
                               0,
                               24,
                               0};
        return storage_.Execute(Paths(lun).at(0), cdb, parameters).scsi.status;
    }

    // Registers its key and reserves, as a cluster node that wins the disk.
    void Reserve(uint32_t lun, ULONGLONG key) {
        ASSERT_EQ(0, Prout(lun, GM_PROUT_REGISTER_IGNORE, 0, key));
        ASSERT_EQ(0, Prout(lun, GM_PROUT_RESERVE, key, 0));
    }

    // Takes the disk from the holder of another key (PREEMPT).
    void Preempt(uint32_t lun, ULONGLONG key, ULONGLONG victim) {
        ASSERT_EQ(0, Prout(lun, GM_PROUT_REGISTER_IGNORE, 0, key));
        ASSERT_EQ(0, Prout(lun, 4, key, victim));
    }

    // READ(10) of one block through the first peer nexus: its SCSI status,
    // after the unit attentions that reservation changes leave were taken.
    uint8_t Read(uint32_t lun) {
        const UCHAR cdb[10] = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        std::vector<uint8_t> data(512);
        uint8_t status = SCSISTAT_CHECK_CONDITION;
        for (int attempt = 0; attempt < 4 && status == SCSISTAT_CHECK_CONDITION; attempt++)
            status = storage_.Execute(Paths(lun).at(0), cdb, {}, data).scsi.status;
        return status;
    }

private:
    simstor::Storage& storage_;
};

class PrTest : public verify_test::VerifyTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(VerifyTest::SetUp());
        savedKey_ = gPRKey;
        savedPrevious_ = gPreviousPRKey;
        savedSaved_ = gPRKeySaved;
        gPRKey = kHostKey;
        gPreviousPRKey = 0;
        gPRKeySaved = FALSE;
        SetTraceFlags(verify_test::kVerifyTraces | DL_LOAD_ERR);
        // The service key as the load path keeps it in the context.
        const size_t length = std::char_traits<char16_t>::length(driver_test::kServiceKey);
        const USHORT bytes = (USHORT)((length + 1) * sizeof(WCHAR));
        auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, GM_POOL_TAG));
        ASSERT_NE(nullptr, buffer);
        std::memcpy(buffer, driver_test::kServiceKey, bytes);
        context_->RegistryPath.Buffer = buffer;
        context_->RegistryPath.Length = (USHORT)(bytes - sizeof(WCHAR));
        context_->RegistryPath.MaximumLength = bytes;
        ASSERT_NO_FATAL_FAILURE(MakeKey(driver_test::kParametersKey));
    }

    void TearDown() override {
        gPRKey = savedKey_;
        gPreviousPRKey = savedPrevious_;
        gPRKeySaved = savedSaved_;
        VerifyTest::TearDown();
    }

    // Every local path of a LUN claimed and Open, in path order; the
    // identifier list holds them all.
    std::vector<PPathInfo> OpenLun(const std::string& lun) {
        std::vector<PPathInfo> paths = ClaimLun(lun);
        for (PPathInfo path : paths)
            PutOpen(path);
        ids_ = topology_test::IdList{};
        for (PPathInfo path : paths)
            ids_.Ids[ids_.Count++] = path;
        return paths;
    }

    simstor::PersistentReservationView State(const std::string& lun) {
        return storage_->PersistentReservationState(Lun(lun));
    }

    // The (operation, service action) pairs a path's nexus received, in order.
    std::vector<std::pair<int, int>> PrCommands(PPathInfo path) {
        std::vector<std::pair<int, int>> commands;
        for (const simstor::CommandRecord& record : storage_->CommandLog(NexusOf(path)))
            commands.emplace_back(record.cdb.at(0), record.cdb.at(1) & 0x1F);
        return commands;
    }

    // A fault on one service action of the persistent-reservation commands.
    simstor::FaultRuleId PrFault(std::optional<simstor::PathId> nexus, std::optional<uint32_t> lun,
                                 uint8_t opcode, uint8_t serviceAction, simstor::FaultCount count,
                                 simstor::FaultAction action) {
        simstor::FaultRule rule;
        rule.match.path = nexus;
        rule.match.lun = lun;
        rule.match.opcode = opcode;
        rule.match.serviceAction = serviceAction;
        rule.count = count;
        rule.action = std::move(action);
        return storage_->faults().Add(std::move(rule));
    }

    topology_test::IdList ids_;
    ULONGLONG savedKey_ = 0;
    ULONGLONG savedPrevious_ = 0;
    BOOLEAN savedSaved_ = FALSE;
};

// Operations and service actions as a nexus's command log shows them.
constexpr int kPrIn = SCSIOP_PERSISTENT_RESERVE_IN;
constexpr int kPrOut = SCSIOP_PERSISTENT_RESERVE_OUT;
constexpr std::pair<int, int> kReadReservation{kPrIn, GM_PRIN_READ_RESERVATION};
constexpr std::pair<int, int> kRegister{kPrOut, GM_PROUT_REGISTER};
constexpr std::pair<int, int> kReserve{kPrOut, GM_PROUT_RESERVE};
constexpr std::pair<int, int> kClear{kPrOut, GM_PROUT_CLEAR};
constexpr std::pair<int, int> kRegisterIgnore{kPrOut, GM_PROUT_REGISTER_IGNORE};

} // namespace pr_test
