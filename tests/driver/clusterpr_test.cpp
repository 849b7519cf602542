// The cluster's own PERSISTENT RESERVE IN and OUT: forwarded down the
// disk's paths to the simulated storage, the disk's reservation books kept
// in step, the cluster's key registered where a READ KEYS answer shows it
// missing.  The storage's registrations and reservations are the truth the
// tests compare with; the peer host is the other node of the cluster.
#include "clusterpr_fixture.h"

#include <string>

#include "mpio_fixture.h"

namespace {

using namespace clusterpr_test;

// Most tests here set up three things separately: the storage's registrations, the disk's books
// and the faults. They then send one request through the disk device and compare books, storage,
// command logs, events and debug output. The helpers change one side at a time, so a test can make
// storage and books disagree on purpose. Table tests call NextRow before a row to return all of
// these to a known start.
class ClusterPrinTest : public ClusterPrTest {
protected:
    // How often a text was printed since the test began.
    size_t TimesPrinted(const std::string& text) {
        // Called for its effect on printed_, not for its result: the loop below searches the
        // collected text, which has to include what the last request printed.
        Printed(text);
        size_t count = 0;
        for (size_t at = printed_.find(text); at != std::string::npos; at = printed_.find(text, at + 1))
            count++;
        return count;
    }

    // No registration and no reservation left on the LUN, by whoever made them.
    void ClearStorage() {
        // CLEAR is accepted only from a registered nexus, so slot 0 first registers a key of its
        // own. The register-and-ignore form works whether or not slot 0 already holds a key. The
        // CLEAR then drops every registration, the sweeper's included, along with the reservation.
        const ULONGLONG sweeper = 0x5EE9E5ull;
        ASSERT_EQ(0, ProutOn(Nexus(0), kRegisterIgnore, 0, 0, sweeper));
        ASSERT_EQ(0, ProutOn(Nexus(0), kClear, 0, sweeper, 0));
    }

    // The unit attentions the last row's changes left on every nexus of the
    // LUN are taken, so that a row's commands meet only its own faults.
    void DrainUnitAttentions() {
        // Six zero bytes are TEST UNIT READY, which moves no data. It is repeated per nexus until
        // nothing is pending, since one command need not take all of them. The peer's nexuses are
        // drained too.
        const UCHAR testUnitReady[6] = {};
        for (simstor::PathId id : storage_->PathsOfLun(Lun("kt0")))
            while (!storage_->PendingUnitAttentions(id).empty())
                storage_->Execute(id, testUnitReady);
    }

    // The disk's books as they stand after a load.
    void ClearBooks() {
        // Only these fields and the Registered flags are reset. Path states, the groups' FogState
        // and gOSVersion stay as a test left them, so a test that changes those must set them
        // again itself or do it last.
        disk_->ReserveState = DD_RESERVE_NONE;
        disk_->ReserveCleared = 0;
        disk_->ClusterKeySet = 0;
        disk_->ClusterKey = 0;
        disk_->IsDiskCSV = 0;
        disk_->PRIN_nokey_count = 0;
        SetRegistered({0, 0, 0, 0});
    }

    // A fresh start for one row of a table.
    void NextRow() {
        // The order matters. A leftover PR OUT fault on slot 0 would hit the sweep, so faults go
        // first. The sweep's CLEAR can leave unit attentions, so draining follows it. Logs and
        // events are emptied after both, so that nothing from the cleanup counts towards the row.
        storage_->faults().RestoreAll();
        ASSERT_NO_FATAL_FAILURE(ClearStorage());
        DrainUnitAttentions();
        ClearBooks();
        storage_->ClearCommandLogs();
        GmEventRingReset();
        // Output still waiting is taken and then dropped with the rest. Clearing printed_ alone
        // would let the last row's text turn up in this row's TimesPrinted.
        printed_ += simk::TakeDbgPrint();
        printed_.clear();
    }

    // The cluster's key registered by the storage's own initiator on some
    // of this host's nexuses, behind the driver's back.
    void RegisterOnStorage(std::initializer_list<ULONG> slots, ULONGLONG key = kClusterKey) {
        // The paths' Registered flags and the disk's ClusterKey are left alone; a test sets those
        // with SetRegistered and RememberClusterKey. The log is cleared at the end so that PR OUT
        // commands counted later are the driver's own.
        for (ULONG slot : slots)
            ASSERT_EQ(0, ProutOn(Nexus(slot), kRegisterIgnore, 0, 0, key));
        DrainUnitAttentions();
        storage_->ClearCommandLogs();
    }

    // Takes one path out of use through the driver's own state change, made under the disk's lock.
    // The check is an EXPECT because a failing ASSERT would return from here with the lock still
    // held.
    void MakeDead(ULONG slot) {
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        EXPECT_EQ(STATUS_SUCCESS, GmSetPathState(context_, paths_[slot], PathDead));
        KeReleaseSpinLock(&disk_->Lock, irql);
    }
};

// ---------------------------------------------------------------------------
// Requests refused before any path is used

TEST_F(ClusterPrinTest, MalformedRequestsAreRefusedBeforeAnyPathIsUsed) {
    // The rows are not const, because each request is sent in place and its results are read back
    // from it. The shape functions capture nothing, which lets them convert to a plain function
    // pointer.
    struct Row {
        const char* name;
        PrRequest request;
        void (*shape)(PrRequest&);
    };
    // Service actions 0 to 3 are the ones PERSISTENT RESERVE IN defines, so 4 is the first beyond
    // them and 0x1F the largest the five-bit field can hold. The two keys of a PR OUT take 16
    // bytes, so 15 cuts the second one short by a byte. A length of 0 makes Bind set the data
    // pointer to NULL.
    Row rows[] = {
        {"PR IN service action 4", PrRequest::In(4, 64), nullptr},
        {"PR IN service action 31", PrRequest::In(0x1F, 64), nullptr},
        {"PR IN without an SRB", PrRequest::In(kReadKeys, 64), [](PrRequest& r) { r.passSrb = false; }},
        {"PR IN as a control request", PrRequest::In(kReadKeys, 64),
         [](PrRequest& r) { r.major = IRP_MJ_DEVICE_CONTROL; }},
        {"PR OUT without an SRB", PrRequest::Out(kRegister, 0, 0, kClusterKey),
         [](PrRequest& r) { r.passSrb = false; }},
        {"PR OUT as a control request", PrRequest::Out(kRegister, 0, 0, kClusterKey),
         [](PrRequest& r) { r.major = IRP_MJ_DEVICE_CONTROL; }},
        {"PR OUT with 15 bytes of parameters", PrRequest::Out(kRegister, 0, 0, kClusterKey, 15), nullptr},
        {"PR OUT without a data buffer", PrRequest::Out(kRegister, 0, 0, kClusterKey, 0), nullptr},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The value 0x77 is neither 0 nor 1, the two values the handler is expected to store, so a
        // write of either kind shows in the check below.
        disk_->IsDiskCSV = 0x77; // a field every PR OUT that is sent sets
        if (row.shape != nullptr)
            row.shape(row.request);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Send(row.request));
        EXPECT_EQ(STATUS_INVALID_PARAMETER, row.request.irpStatus);
        EXPECT_EQ(kNoPathNamed, row.request.named);
        // When the handler was given no SRB it had none to put a status in, so the field is
        // checked only for the other rows.
        if (row.request.passSrb) {
            EXPECT_EQ(SRB_STATUS_ERROR, row.request.srb.SrbStatus);
        }
        EXPECT_EQ(0u, AllPrCommands());
        EXPECT_EQ(0x77, disk_->IsDiskCSV);
        EXPECT_EQ(0u, disk_->ClusterKeySet);
    }

    // An SRB without a request packet has nothing to forward with.
    PrRequest orphan = PrRequest::In(kReadKeys, 64);
    // These calls go straight to the handler and not through Send, so the SRB has to be pointed at
    // its data here. Otherwise the refusal could come from the empty buffer and not from the
    // missing request packet.
    orphan.Bind();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmClusterPRIN(context_, ids_.get(), NULL, &orphan.srb));
    PrRequest orphanOut = PrRequest::Out(kRegister, 0, 0, kClusterKey);
    orphanOut.Bind();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, GmClusterPROUT(context_, ids_.get(), NULL, &orphanOut.srb));
    EXPECT_EQ(0u, AllPrCommands());
}

// ---------------------------------------------------------------------------
// PERSISTENT RESERVE IN: the path that answers

TEST_F(ClusterPrinTest, PrinGoesToTheFirstPathThatAnswersAndNamesIt) {
    // A row says what goes wrong and where, then which slot must be named and how many PR IN
    // commands each slot must have received. An empty `named` means that no path answered and the
    // argument keeps its initial value.
    struct Row {
        const char* name;
        std::optional<ULONG> faultSlot; // none: the whole LUN
        simstor::FaultCount count;
        simstor::FaultAction action;
        NTSTATUS status;
        std::optional<ULONG> named;
        std::vector<size_t> sent; // PR IN per slot
    };
    // The counts follow two rules: a check condition is asked once more on the same path, and a
    // lost path is left at once. With two unit attentions, slot 0 uses up both of its attempts and
    // slot 1 answers, giving {2, 1, 0, 0}. With slot 0 lost, its single attempt is still logged,
    // giving {1, 1, 0, 0}.
    const Row rows[] = {
        {"nothing goes wrong",
         0,
         simstor::FaultCount::Next(0),
         simstor::FaultAction{},
         STATUS_SUCCESS,
         0,
         {1, 0, 0, 0}},
        {"first path lost below the target",
         0,
         simstor::FaultCount::UntilRestored(),
         Gone(),
         STATUS_SUCCESS,
         1,
         {1, 1, 0, 0}},
        {"one check condition: asked again on the same path",
         0,
         simstor::FaultCount::Once(),
         UnitAttention(),
         STATUS_SUCCESS,
         0,
         {2, 0, 0, 0}},
        {"two check conditions: the next path",
         0,
         simstor::FaultCount::Next(2),
         UnitAttention(),
         STATUS_SUCCESS,
         1,
         {2, 1, 0, 0}},
        {"every path lost",
         std::nullopt,
         simstor::FaultCount::UntilRestored(),
         Gone(),
         STATUS_DEVICE_NOT_CONNECTED,
         std::nullopt,
         {1, 1, 1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(NextRow());
        // A default FaultAction has neither an answer nor a transport fault. The first row uses
        // that to ask for no fault at all.
        if (row.action.answer || row.action.transport) {
            if (row.faultSlot)
                FaultOn(*row.faultSlot, kPrin, row.count, row.action);
            else
                Fault(std::nullopt, Lun("kt0"), kPrin, row.count, row.action);
        }
        PrRequest r = PrRequest::In(kReadReservation, 24);
        EXPECT_EQ(row.status, Send(r));
        EXPECT_EQ(row.status, r.irpStatus);
        EXPECT_EQ(row.named ? (PVOID)paths_[*row.named] : kNoPathNamed, r.named);
        // The whole status byte is compared, without masking through SRB_STATUS, so a flag bit
        // left set beside the status would fail the test.
        EXPECT_EQ(row.named ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR, r.srb.SrbStatus)
            << "the queue-frozen bit is not left for anyone above";
        for (ULONG slot = 0; slot < 4; slot++) {
            EXPECT_EQ(row.sent[slot], PrCommands(slot, kPrin).size()) << "slot " << slot;
            EXPECT_FALSE(port_->QueueFrozen(Nexus(slot)))
                << "released after the failure froze it, slot " << slot;
        }
    }
}

// The SRB fields a lower device may rewrite, as one attempt saw them.
struct Seen {
    // The pointers are compared as addresses, not by what they point to. All 16 CDB bytes are kept
    // although the request uses 10, so stray changes behind the command count as well.
    UCHAR cdb[16];
    UCHAR cdbLength, senseLength, srbStatus, scsiStatus;
    ULONG flags, transferLength, timeout;
    PVOID data, sense;
    // The defaulted comparison covers every member and compares the CDB array byte by byte, so a
    // field added here is checked without further code.
    friend bool operator==(const Seen&, const Seen&) = default;
};

// The lower device rewrites the SRB it answers; every attempt still carries
// the cluster's request as it came.
TEST_F(ClusterPrinTest, EveryAttemptStartsFromTheSrbAsTheClusterSentIt) {
    auto seen = [](const SCSI_REQUEST_BLOCK* srb) {
        Seen s{};
        std::memcpy(s.cdb, srb->Cdb, sizeof s.cdb);
        s.cdbLength = srb->CdbLength;
        s.senseLength = srb->SenseInfoBufferLength;
        s.srbStatus = srb->SrbStatus;
        s.scsiStatus = srb->ScsiStatus;
        s.flags = srb->SrbFlags;
        s.transferLength = srb->DataTransferLength;
        s.timeout = srb->TimeOutValue;
        s.data = srb->DataBuffer;
        s.sense = srb->SenseInfoBuffer;
        return s;
    };
    // Spoils every field that Seen records, and writes fixed-format sense data: 0x70 in byte 0,
    // sense key 6 (unit attention) in byte 2 and additional sense code 0x29 in byte 12. An attempt
    // that reused the SRB as it came back would differ from the first in nearly every field.
    auto scribble = [](PSCSI_REQUEST_BLOCK srb) {
        srb->Cdb[1] = 0x1F;
        srb->Cdb[8] = 0;
        srb->CdbLength = 6;
        srb->SrbFlags = 0;
        srb->DataTransferLength = 3;
        srb->DataBuffer = NULL;
        srb->TimeOutValue = 1;
        srb->SenseInfoBufferLength = 18;
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        auto* sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
        sense[0] = 0x70;
        sense[2] = 0x06;
        sense[12] = 0x29;
    };
    std::vector<Seen> attempts;

    // READ KEYS: a check condition the first time, then on to the storage.
    ASSERT_NO_FATAL_FAILURE(RegisterOnStorage({1, 3}));
    // The attempt is recorded before anything is changed. Only the first one is spoiled and
    // answered here; the second goes on to the storage, so the storage sees a single READ KEYS
    // although the driver sent two.
    Filter(0, [&](PIRP irp) {
        PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
        attempts.push_back(seen(srb));
        if (attempts.size() > 1)
            return Pass(irp);
        scribble(srb);
        return Answer(irp, STATUS_IO_DEVICE_ERROR);
    });
    // Bound here, ahead of Send, so that the snapshot below already holds the data pointer and
    // length. Send binds again with the same values, as the buffer is not resized in between.
    PrRequest keys = PrRequest::In(kReadKeys, 64);
    keys.Bind();
    // SrbStatus and ScsiStatus are part of the comparison too, so the second attempt must start
    // with both as they were before the first, not with the error the filter stored.
    const Seen sent = seen(&keys.srb);
    EXPECT_EQ(STATUS_SUCCESS, Send(keys));
    EXPECT_EQ(paths_[0], keys.named);
    ASSERT_EQ(2u, attempts.size());
    for (const Seen& attempt : attempts)
        EXPECT_TRUE(sent == attempt);
    // Slots 1 and 3 were registered above, and each key takes 8 bytes, so the list is 16 bytes
    // long. Reading it from `data` shows that the retry used the cluster's own buffer and not the
    // NULL the filter left.
    EXPECT_EQ(16u, keys.AdditionalLength()) << "both keys came back through the restored buffer";
    EXPECT_EQ(1u, PrCommands(0, kPrin).size());

    // REGISTER: the first path's device gives up after scribbling; the
    // others receive the parameter list as the cluster sent it.
    attempts.clear();
    storage_->ClearCommandLogs();
    // The filter now answers every request itself. The SCSI status is put back to good because
    // scribble leaves a check condition, which would count as an answer from the device and be
    // asked once more.
    Filter(0, [&](PIRP irp) {
        PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
        attempts.push_back(seen(srb));
        scribble(srb);
        srb->ScsiStatus = SCSISTAT_GOOD; // lost below the target: no SCSI status
        srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        return Answer(irp, STATUS_DEVICE_NOT_CONNECTED);
    });
    // Slots 1 and 3 still hold kClusterKey, so a plain REGISTER with key 0 would meet a conflict
    // there. The new key differs from the old one, so finding it on those slots proves that this
    // parameter list arrived.
    PrRequest reg = PrRequest::Out(kRegisterIgnore, 0, 0, kPeerKey);
    EXPECT_EQ(STATUS_SUCCESS, Send(reg));
    EXPECT_EQ(paths_[1], reg.named);
    ASSERT_EQ(1u, attempts.size()) << "a lost path is not asked again";
    for (ULONG slot = 1; slot < 4; slot++) {
        ASSERT_EQ(1u, PrCommands(slot, kProut).size());
        EXPECT_EQ(std::vector<uint8_t>(reg.srb.Cdb, reg.srb.Cdb + 10), PrCommands(slot, kProut)[0].cdb);
        EXPECT_EQ(kPeerKey, RegisteredKey(Nexus(slot)).value_or(0)) << "slot " << slot;
    }
    EXPECT_EQ((std::vector<UCHAR>{0, 1, 1, 1}), Registered());
}

// ---------------------------------------------------------------------------
// READ KEYS: the cluster's key in the answer

TEST_F(ClusterPrinTest, AnAnswerWithoutTheRememberedKeyResetsTheBooks) {
    // `additionalLength` makes the first answer claim a different list length from the one the
    // storage would report. `reset` tells whether the books must be wiped; the counter goes up in
    // every row.
    struct Row {
        const char* name;
        bool remembered;
        std::optional<uint32_t> additionalLength; // a lying header
        bool reset;
    };
    const Row rows[] = {
        {"nothing registered", true, std::nullopt, true},
        {"additional length 4", true, 4, true},
        {"another key only", true, std::nullopt, true},
        {"no key remembered: counted only", false, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(NextRow());
        if (row.additionalLength) {
            ASSERT_NO_FATAL_FAILURE(RegisterOnStorage({0, 1}));
            // Two keys are registered, but the answer claims only 4 bytes of list. That is less
            // than one 8-byte key, so the list counts as holding none although the remembered key
            // is really there.
            FaultOn(0, kPrin, simstor::FaultCount::Once(),
                    simstor::FaultAction::Lie(simstor::DataLie::PrInAdditionalLength(*row.additionalLength)));
        } else if (std::string(row.name) == "another key only") {
            // This branch is chosen by the row's name. Renaming the row would skip the
            // registration and quietly test an empty list instead.
            ASSERT_NO_FATAL_FAILURE(RegisterOnStorage({0}, kPeerKey));
        }
        if (row.remembered)
            RememberClusterKey(kClusterKey);
        // The books start as those of a fully registered, reserved disk, so a reset is visible in
        // every field. The row without a remembered key must leave them exactly so.
        disk_->ReserveState = DD_RESERVE_SCSI3;
        SetRegistered({1, 1, 1, 1});

        PrRequest r = PrRequest::In(kReadKeys, 64);
        EXPECT_EQ(STATUS_SUCCESS, Send(r));
        EXPECT_EQ(paths_[0], r.named);
        EXPECT_EQ(1u, disk_->PRIN_nokey_count);
        EXPECT_EQ(row.reset ? DD_RESERVE_NONE : DD_RESERVE_SCSI3, (LONG)disk_->ReserveState);
        EXPECT_EQ(row.reset ? 1 : 0, disk_->ReserveCleared);
        // Holds in all rows for two reasons: the reset clears the flag, and in the last row it was
        // never set.
        EXPECT_EQ(0, disk_->ClusterKeySet);
        const std::vector<UCHAR> registered(4, row.reset ? 0 : 1);
        EXPECT_EQ(registered, Registered());
        EXPECT_EQ(0u, PrCommands(0, kProut).size()) << "nothing is registered";
        EXPECT_TRUE(Printed("no key found, reservation lost, IsDiskCSV=0, PRIN_nokey_count=1"));
    }
}

// The remembered key is looked for whatever the reservation state: a READ
// KEYS before the cluster's RESERVE keeps the key and registers it where it
// is missing.
TEST_F(ClusterPrinTest, KeyFoundWithEnoughKeysRegistersOnlyTheOpenPathsThatLackIt) {
    // The storage has four keys while the books show only slots 0 and 1 as registered. With slot 3
    // dead there are 3 active paths; 4 keys are not fewer than that, so no registration is forced.
    // Slot 2 is then the one open path whose flag is clear, and it alone gets a PR OUT.
    ASSERT_NO_FATAL_FAILURE(RegisterOnStorage({0, 1, 2, 3}));
    RememberClusterKey(kClusterKey);
    SetRegistered({1, 1, 0, 0});
    MakeDead(3);
    ASSERT_EQ(3, ReadNoFence(&disk_->ActivePathCount));

    PrRequest r = PrRequest::In(kReadKeys, 64);
    EXPECT_EQ(STATUS_SUCCESS, Send(r));
    EXPECT_EQ(paths_[0], r.named);
    EXPECT_EQ(1, disk_->ClusterKeySet);
    EXPECT_EQ(kClusterKey, disk_->ClusterKey);
    EXPECT_EQ(0u, disk_->PRIN_nokey_count);
    EXPECT_EQ((std::vector<UCHAR>{1, 1, 1, 0}), Registered());
    for (ULONG slot : {0u, 1u, 3u})
        EXPECT_EQ(0u, PrCommands(slot, kProut).size()) << "slot " << slot;
    ASSERT_EQ(1u, PrCommands(2, kProut).size());
    // The last but one byte is the parameter list length, 24. The register-and-ignore form is
    // needed because slot 2 already holds a key in the storage, which a plain REGISTER with key 0
    // would conflict with.
    const std::vector<uint8_t> registerIgnore = {
        kProut, kRegisterIgnore, kWriteExclusiveRegistrantsOnly, 0, 0, 0, 0, 0, 24, 0};
    EXPECT_EQ(registerIgnore, PrCommands(2, kProut)[0].cdb);
    EXPECT_EQ((std::vector<std::pair<NTSTATUS, ULONG>>{{MSG_PATH_REGISTERED, 2}}), RaisedEvents());
    EXPECT_TRUE(Printed("Path number = 2 registered"));
    // One line is printed for each key in the list, so the key of the dead slot 3 is counted as
    // well.
    EXPECT_EQ(4u, TimesPrinted(", Key["));
}

// Two keys for four active paths is too few, so the driver registers on all candidates, including
// slots 0 and 1, which already hold the key. The unit attention makes slot 1 need a second
// attempt, hence 2 commands there and 1 on each other slot.
TEST_F(ClusterPrinTest, KeyFoundWithFewerKeysThanActivePathsRegistersEveryCandidate) {
    ASSERT_NO_FATAL_FAILURE(RegisterOnStorage({0, 1}));
    RememberClusterKey(kClusterKey);
    // The second path answers its first registration with a unit attention.
    FaultOn(1, kProut, simstor::FaultCount::Once(), UnitAttention());

    PrRequest r = PrRequest::In(kReadKeys, 64);
    EXPECT_EQ(STATUS_SUCCESS, Send(r));
    EXPECT_TRUE(Printed("Key Found. Setting bForceRegister = TRUE"));
    const std::vector<uint8_t> registerIgnore = {
        kProut, kRegisterIgnore, kWriteExclusiveRegistrantsOnly, 0, 0, 0, 0, 0, 24, 0};
    for (ULONG slot = 0; slot < 4; slot++) {
        SCOPED_TRACE(slot);
        const auto sent = PrCommands(slot, kProut);
        ASSERT_EQ(slot == 1 ? 2u : 1u, sent.size()) << "up to three attempts, until one succeeds";
        EXPECT_EQ(registerIgnore, sent.back().cdb);
        EXPECT_EQ(kClusterKey, RegisteredKey(Nexus(slot)).value_or(0));
    }
    EXPECT_EQ((std::vector<UCHAR>{1, 1, 1, 1}), Registered());
    // Unlike the single registration in the test above, this forced round raises no
    // MSG_PATH_REGISTERED, although all four flags end up set.
    EXPECT_TRUE(RaisedEvents().empty());
}

// Only bytes the device returned into the cluster's buffer are read; a list
// cut short by the buffer concludes nothing.
TEST_F(ClusterPrinTest, TheKeyListIsReadOnlyWithinTheReturnedData) {
    // `allocation` goes into the CDB and `buffer` is the real size of the data, so the two can
    // disagree. `keysRead` counts the keys printed, and `nokey` is 1 only where the driver may
    // conclude that the key is missing.
    struct Row {
        const char* name;
        ULONG allocation;
        ULONG buffer;
        std::optional<uint32_t> additionalLength;
        ULONGLONG remembered;
        NTSTATUS status;
        size_t keysRead;
        ULONG nokey;
    };
    // Registered nowhere, so a search for it fails in every row. Whether that failure counts
    // depends on whether the whole list was seen.
    const ULONGLONG other = 0x0101010101010101ull;
    // The header takes 8 bytes and each key 8 more, so the four registered keys need 40. A buffer
    // of 12 leaves 4 bytes and no whole key; 20 leaves 12 bytes and one key. Adding the header to
    // 0xFFFFFFF8 would wrap to 0 in 32 bits, yet the four keys present must be read. Only the last
    // row shows the full list without the key, so only it resets the books.
    const Row rows[] = {
        {"buffer of 12 bytes", 12, 12, std::nullopt, kClusterKey, STATUS_SUCCESS, 0, 0},
        {"buffer of 20 bytes", 20, 20, std::nullopt, other, STATUS_SUCCESS, 1, 0},
        {"allocation past the buffer", 512, 20, std::nullopt, other, STATUS_BUFFER_OVERFLOW, 1, 0},
        {"no room for the header", 4, 4, std::nullopt, kClusterKey, STATUS_SUCCESS, 0, 0},
        {"additional length near 4 GB", 40, 40, 0xFFFFFFF8u, kClusterKey, STATUS_SUCCESS, 4, 0},
        {"the whole list, key missing", 40, 40, std::nullopt, other, STATUS_SUCCESS, 4, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(NextRow());
        ASSERT_NO_FATAL_FAILURE(RegisterOnStorage({0, 1, 2, 3}));
        if (row.additionalLength)
            FaultOn(0, kPrin, simstor::FaultCount::Once(),
                    simstor::FaultAction::Lie(simstor::DataLie::PrInAdditionalLength(*row.additionalLength)));
        RememberClusterKey(row.remembered);
        disk_->ReserveState = DD_RESERVE_SCSI3;
        SetRegistered({1, 1, 1, 1});

        PrRequest r = PrRequest::In(kReadKeys, row.allocation, row.buffer);
        EXPECT_EQ(row.status, Send(r));
        EXPECT_EQ(paths_[0], r.named);
        EXPECT_EQ(row.keysRead, TimesPrinted(", Key["));
        EXPECT_EQ(row.nokey, disk_->PRIN_nokey_count);
        EXPECT_EQ(row.nokey != 0 ? 0 : 1, disk_->ClusterKeySet);
        EXPECT_EQ(row.nokey != 0 ? DD_RESERVE_NONE : DD_RESERVE_SCSI3, (LONG)disk_->ReserveState);
        // Nothing needs registering in any row: either no conclusion is drawn, or the key is
        // missing, or it is found with four keys for four active paths whose flags are all set.
        EXPECT_EQ(0u, PrCommands(0, kProut).size());
    }
}

// ---------------------------------------------------------------------------
// PERSISTENT RESERVE OUT: registrations

TEST_F(ClusterPrinTest, RegisterSucceedsWhenAnyPathTookItAndNamesTheFirst) {
    // The first and the last slot fail. The path named must therefore be slot 1, the first that
    // succeeded, and the final attempt is a failure that must not become the result of the
    // request.
    FaultOn(0, kProut, simstor::FaultCount::UntilRestored(), Gone());
    FaultOn(3, kProut, simstor::FaultCount::UntilRestored(), Gone());
    PrRequest r = PrRequest::Out(kRegister, 0, 0, kClusterKey);
    EXPECT_EQ(STATUS_SUCCESS, Send(r));
    EXPECT_EQ(STATUS_SUCCESS, r.irpStatus);
    EXPECT_EQ(paths_[1], r.named);
    // The last path's failure does not show in the SRB of a request that succeeded.
    EXPECT_EQ(SRB_STATUS_SUCCESS, r.srb.SrbStatus);
    EXPECT_EQ(SCSISTAT_GOOD, r.srb.ScsiStatus);
    EXPECT_EQ(24u, r.srb.DataTransferLength);
    EXPECT_EQ(1, disk_->ClusterKeySet);
    EXPECT_EQ(kClusterKey, disk_->ClusterKey);
    EXPECT_EQ(1u, TimesPrinted("reserve key set to"));
    EXPECT_EQ((std::vector<UCHAR>{0, 1, 1, 0}), Registered());
    EXPECT_EQ((std::vector<std::pair<NTSTATUS, ULONG>>{{MSG_PATH_REGISTERED, 1}, {MSG_PATH_REGISTERED, 2}}),
              RaisedEvents());
    for (ULONG slot = 0; slot < 4; slot++)
        EXPECT_EQ(slot == 1 || slot == 2, RegisteredKey(Nexus(slot)).has_value()) << slot;
    EXPECT_TRUE(Printed("Path registration failed.. so continue further."));

    // A second key registered while one is remembered keeps the first.
    storage_->faults().RestoreAll();
    // Sent in the form that ignores an existing key, because slots 1 and 2 already hold one and
    // would refuse a plain REGISTER with key 0.
    PrRequest again = PrRequest::Out(kRegisterIgnore, 0, 0, kPeerKey);
    EXPECT_EQ(STATUS_SUCCESS, Send(again));
    EXPECT_EQ(kClusterKey, disk_->ClusterKey);
    EXPECT_EQ(1u, TimesPrinted("reserve key set to"));
}

// The last slot fails differently from the others: an illegal-request check condition instead of a
// lost device. The returned STATUS_IO_DEVICE_ERROR can therefore be told from the
// STATUS_DEVICE_NOT_CONNECTED of slots 0 to 2, which shows whose failure was kept.
TEST_F(ClusterPrinTest, RegisterThatNoPathTookReturnsTheLastFailure) {
    for (ULONG slot = 0; slot < 3; slot++)
        FaultOn(slot, kProut, simstor::FaultCount::UntilRestored(), Gone());
    FaultOn(3, kProut, simstor::FaultCount::UntilRestored(),
            simstor::FaultAction::Sense(simstor::SenseCode{5, 0x24, 0x00}));
    PrRequest r = PrRequest::Out(kRegister, 0, 0, kClusterKey);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Send(r));
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, r.irpStatus);
    EXPECT_EQ(kNoPathNamed, r.named);
    // Masked here, as the status may carry flag bits such as the one for valid sense data beside a
    // device's check condition.
    EXPECT_EQ(SRB_STATUS_ERROR, SRB_STATUS(r.srb.SrbStatus));
    EXPECT_EQ(SCSISTAT_CHECK_CONDITION, r.srb.ScsiStatus) << "the device's answer reaches the cluster";
    EXPECT_EQ(2u, PrCommands(3, kProut).size()) << "a check condition is asked once more";
    EXPECT_EQ(0, disk_->ClusterKeySet);
    EXPECT_EQ((std::vector<UCHAR>{0, 0, 0, 0}), Registered());
    EXPECT_TRUE(RaisedEvents().empty());
}

// A REGISTER whose service action key is 0 removes the registration, provided the first key
// matches the one the nexus holds. That is why the cluster's key moves from the second argument to
// the first.
TEST_F(ClusterPrinTest, UnregisterForgetsTheKeyOnEveryPath) {
    PrRequest reg = PrRequest::Out(kRegister, 0, 0, kClusterKey);
    ASSERT_EQ(STATUS_SUCCESS, Send(reg));
    // Set by hand, since no RESERVE was sent; without it the later check for DD_RESERVE_NONE would
    // pass even if unregistering left the state alone.
    disk_->ReserveState = DD_RESERVE_SCSI3;
    // Drops the four events of the registration, so that the four counted at the end are those of
    // the unregistration, one for each path.
    GmEventRingReset();

    PrRequest unreg = PrRequest::Out(kRegister, 0, kClusterKey, 0);
    EXPECT_EQ(STATUS_SUCCESS, Send(unreg));
    EXPECT_EQ(paths_[0], unreg.named);
    EXPECT_EQ(0, disk_->ClusterKeySet);
    EXPECT_EQ(0u, disk_->ClusterKey);
    EXPECT_EQ(DD_RESERVE_NONE, (LONG)disk_->ReserveState);
    EXPECT_EQ((std::vector<UCHAR>{0, 0, 0, 0}), Registered());
    EXPECT_TRUE(State().registrations.empty());
    EXPECT_EQ(1u, TimesPrinted("reserve key cleared"));
    EXPECT_EQ(4u, TimesPrinted("unregistered"));
    EXPECT_EQ(4u, RaisedEvents().size());
}

// The candidates are the listed usable paths; without one nothing is sent.
TEST_F(ClusterPrinTest, OnlyListedUsablePathsAreCandidates) {
    topology_test::IdList listed = Listed({2, 3});
    PrRequest reg = PrRequest::Out(kRegister, 0, 0, kClusterKey);
    EXPECT_EQ(STATUS_SUCCESS, Send(reg, listed.get()));
    EXPECT_EQ(paths_[2], reg.named);
    EXPECT_EQ((std::vector<UCHAR>{0, 0, 1, 1}), Registered());
    EXPECT_EQ(2u, State().registrations.size());

    ASSERT_NO_FATAL_FAILURE(NextRow());
    // The paths themselves are not marked dead; the state of their group alone rules them out.
    // NextRow does not undo this, so it has to stay in the last part of the test.
    for (PPathInfo path : paths_)
        InterlockedExchange(&path->Group->FogState, GM_FOG_FAILED);
    // With no usable path the known requests fail for want of a device, while an unknown PR OUT
    // service action is reported as an invalid parameter. In both cases the SRB is marked failed
    // and no path is named.
    struct Row {
        const char* name;
        PrRequest request;
        NTSTATUS status;
    } rows[] = {
        {"PR IN", PrRequest::In(kReadKeys, 64), STATUS_NO_SUCH_DEVICE},
        {"REGISTER", PrRequest::Out(kRegister, 0, 0, kClusterKey), STATUS_NO_SUCH_DEVICE},
        {"RESERVE", PrRequest::Out(kReserve, kExclusiveRegistrantsOnly, kClusterKey, 0),
         STATUS_NO_SUCH_DEVICE},
        {"service action 7", PrRequest::Out(7, 0, kClusterKey, 0), STATUS_INVALID_PARAMETER},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.status, Send(row.request));
        EXPECT_EQ(kNoPathNamed, row.request.named);
        EXPECT_EQ(SRB_STATUS_ERROR, row.request.srb.SrbStatus);
        EXPECT_EQ(0u, AllPrCommands());
    }
}

// ---------------------------------------------------------------------------
// PERSISTENT RESERVE OUT: the reservation

TEST_F(ClusterPrinTest, ReservationActionsGoDownTheFirstPathAndKeepTheBooks) {
    struct Row {
        const char* name;
        UCHAR action;
        bool peerReserves;
        bool clusterReserves;
        ULONG osVersion;
        NTSTATUS event;
        // The fields from here on describe the disk's books after the action. A RELEASE keeps all
        // Registered flags. For CLEAR the result depends on gOSVersion: at 520 and 599 all four
        // flags fall, at 600 and 1000 only that of slot 0, the path that carried the command.
        LONG reserveState;
        UCHAR reserveCleared;
        UCHAR keySet;
        std::vector<UCHAR> registered;
    };
    // clang-format off
    const Row rows[] = {
        {"RESERVE",           kReserve,         false, false, 1000, MSG_MPDISK_RESERVED,       DD_RESERVE_SCSI3, 0, 1, {1, 1, 1, 1}},
        {"PREEMPT",           kPreempt,         true,  false, 1000, MSG_RESERVATION_PREEMPTED, DD_RESERVE_SCSI3, 0, 1, {1, 1, 1, 1}},
        {"PREEMPT AND ABORT", kPreemptAndAbort, true,  false, 1000, MSG_RESERVATION_PREEMPTED, DD_RESERVE_SCSI3, 0, 1, {1, 1, 1, 1}},
        {"RELEASE",           kRelease,         false, true,  1000, MSG_MPDISK_RELEASED,       DD_RESERVE_NONE,  1, 0, {1, 1, 1, 1}},
        {"CLEAR",             kClear,           false, true,  1000, MSG_RESERVATION_CLEARED,   DD_RESERVE_NONE,  1, 0, {0, 1, 1, 1}},
        {"CLEAR at 520",      kClear,           false, true,  520,  MSG_RESERVATION_CLEARED,   DD_RESERVE_NONE,  1, 0, {0, 0, 0, 0}},
        {"CLEAR at 599",      kClear,           false, true,  599,  MSG_RESERVATION_CLEARED,   DD_RESERVE_NONE,  1, 0, {0, 0, 0, 0}},
        {"CLEAR at 600",      kClear,           false, true,  600,  MSG_RESERVATION_CLEARED,   DD_RESERVE_NONE,  1, 0, {0, 1, 1, 1}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(NextRow());
        // Set in every row because NextRow leaves it alone; the fixture's TearDown puts the saved
        // value back.
        gOSVersion = row.osVersion;
        // PREEMPT needs somebody to displace. The peer's reservation does not keep this host from
        // registering, as REGISTER is allowed in spite of a reservation held by others.
        if (row.peerReserves) {
            ASSERT_NO_FATAL_FAILURE(PeerReserves());
        }
        PrRequest reg = PrRequest::Out(kRegister, 0, 0, kClusterKey);
        ASSERT_EQ(STATUS_SUCCESS, Send(reg));
        if (row.clusterReserves) {
            PrRequest reserve = PrRequest::Out(kReserve, kExclusiveRegistrantsOnly, kClusterKey, 0);
            ASSERT_EQ(STATUS_SUCCESS, Send(reserve));
        }
        disk_->ReserveCleared = row.reserveCleared ? 0 : 1; // the opposite of what the action leaves
        // The setup commands may leave unit attentions behind. One pending on slot 0 would be
        // answered first and make the driver ask again, which would break the count of exactly one
        // PR OUT on that slot.
        DrainUnitAttentions();
        storage_->ClearCommandLogs();
        GmEventRingReset();

        // For the preempting actions the second key names the registrations to remove, here the
        // peer's. The other actions pass 0.
        PrRequest r = PrRequest::Out(row.action, kExclusiveRegistrantsOnly, kClusterKey,
                                     row.peerReserves ? kPeerKey : 0);
        EXPECT_EQ(STATUS_SUCCESS, Send(r));
        // Unlike a registration, a successful reservation action leaves the path argument
        // untouched.
        EXPECT_EQ(kNoPathNamed, r.named);
        EXPECT_EQ(SRB_STATUS_SUCCESS, r.srb.SrbStatus);
        EXPECT_EQ(row.reserveState, (LONG)disk_->ReserveState);
        EXPECT_EQ(row.reserveCleared, disk_->ReserveCleared);
        EXPECT_EQ(row.keySet, disk_->ClusterKeySet);
        EXPECT_EQ(row.keySet ? kClusterKey : 0, disk_->ClusterKey);
        EXPECT_EQ(row.registered, Registered());
        EXPECT_EQ((std::vector<std::pair<NTSTATUS, ULONG>>{{row.event, 0}}), RaisedEvents());
        for (ULONG slot = 0; slot < 4; slot++)
            EXPECT_EQ(slot == 0 ? 1u : 0u, PrCommands(slot, kProut).size()) << "slot " << slot;

        // The storage agrees.
        const simstor::PersistentReservationView view = State();
        ULONGLONG holder = 0;
        // The key is copied byte for byte, just as PrRequest::Out wrote it, so it compares equal
        // in the processor's byte order.
        std::memcpy(&holder, view.reservationKey.data(), sizeof holder);
        EXPECT_EQ(row.reserveState == DD_RESERVE_SCSI3, view.reservation.has_value());
        if (row.reserveState == DD_RESERVE_SCSI3) {
            EXPECT_EQ(kClusterKey, holder);
        }
        // After a PREEMPT the peer's registration is gone and the four of this host remain, 4 out
        // of 5. RESERVE and RELEASE leave registrations alone, and CLEAR removes them all.
        EXPECT_EQ(row.action == kClear ? 0u : 4u, view.registrations.size());
    }
}

TEST_F(ClusterPrinTest, ReservationFailuresMoveOnAndReachTheCluster) {
    // The first path is lost: the next one carries the RESERVE.
    PrRequest reg = PrRequest::Out(kRegister, 0, 0, kClusterKey);
    ASSERT_EQ(STATUS_SUCCESS, Send(reg));
    // Registration came first on all four paths, so the RESERVE is valid on whichever path carries
    // it. Slot 0 gets one attempt and fails, slot 1 succeeds and the rest are not used, which is
    // why the event carries slot 1.
    FaultOn(0, kProut, simstor::FaultCount::UntilRestored(), Gone());
    storage_->ClearCommandLogs();
    GmEventRingReset();
    PrRequest reserve = PrRequest::Out(kReserve, kExclusiveRegistrantsOnly, kClusterKey, 0);
    EXPECT_EQ(STATUS_SUCCESS, Send(reserve));
    EXPECT_EQ((std::vector<size_t>{1, 1, 0, 0}),
              (std::vector<size_t>{PrCommands(0, kProut).size(), PrCommands(1, kProut).size(),
                                   PrCommands(2, kProut).size(), PrCommands(3, kProut).size()}));
    EXPECT_EQ((std::vector<std::pair<NTSTATUS, ULONG>>{{MSG_MPDISK_RESERVED, 1}}), RaisedEvents());

    // The peer holds the LUN and this host is not registered: every path
    // meets the conflict, and the cluster is told it is one.
    ASSERT_NO_FATAL_FAILURE(NextRow());
    // NextRow has removed this host's registrations, so only the peer is registered when the
    // RESERVE below is sent.
    ASSERT_NO_FATAL_FAILURE(PeerReserves());
    DrainUnitAttentions();
    storage_->ClearCommandLogs();
    PrRequest taken = PrRequest::Out(kReserve, kExclusiveRegistrantsOnly, kClusterKey, 0);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Send(taken));
    EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, taken.srb.ScsiStatus);
    EXPECT_EQ(SRB_STATUS_ERROR, taken.srb.SrbStatus);
    EXPECT_EQ(kNoPathNamed, taken.named);
    // A conflict is not asked again on the same path, unlike a check condition, but it does move
    // on to the next: one command on each of the four slots.
    for (ULONG slot = 0; slot < 4; slot++)
        EXPECT_EQ(1u, PrCommands(slot, kProut).size()) << "slot " << slot;
    EXPECT_EQ(DD_RESERVE_NONE, (LONG)disk_->ReserveState);
    EXPECT_TRUE(RaisedEvents().empty());
    EXPECT_TRUE(Printed("Action 1, not registered, ignore"));
}

TEST_F(ClusterPrinTest, AnUnknownServiceActionGoesDownTheFirstPathOnce) {
    // The books are filled with non-zero values first, so that any change made for an action the
    // driver does not know would show in the checks below.
    disk_->ReserveState = DD_RESERVE_SCSI3;
    RememberClusterKey(kClusterKey);
    SetRegistered({1, 1, 1, 1});
    PrRequest r = PrRequest::Out(7, 0, kClusterKey, 0);
    EXPECT_EQ(STATUS_IO_DEVICE_ERROR, Send(r));
    EXPECT_TRUE(Printed("unknown service action"));
    EXPECT_EQ(kNoPathNamed, r.named);
    // The failure ends the request here: neither a second attempt on slot 0 nor a move to another
    // path follows.
    EXPECT_EQ(1u, PrCommands(0, kProut).size());
    EXPECT_EQ(0u, PrCommands(1, kProut).size() + PrCommands(2, kProut).size() + PrCommands(3, kProut).size());
    EXPECT_EQ(DD_RESERVE_SCSI3, (LONG)disk_->ReserveState);
    EXPECT_EQ(1, disk_->ClusterKeySet);
    EXPECT_EQ((std::vector<UCHAR>{1, 1, 1, 1}), Registered());
    EXPECT_TRUE(RaisedEvents().empty());
}

// Every PR OUT sent tells whether the cluster uses keys of its own beside
// the host key.
TEST_F(ClusterPrinTest, EveryProutSetsIsDiskCsvFromItsKeys) {
    // `csv` is 1 as soon as one of the two keys is neither 0 nor the host key. For example, the
    // host key paired with the cluster's key gives 1, while the host key twice gives 0.
    struct Row {
        ULONGLONG key;
        ULONGLONG serviceActionKey;
        UCHAR csv;
    };
    const Row rows[] = {
        {0, 0, 0},           {kHostKey, 0, 0},    {0, kHostKey, 0},           {kHostKey, kHostKey, 0},
        {kClusterKey, 0, 1}, {0, kClusterKey, 1}, {kHostKey, kClusterKey, 1}, {kClusterKey, kHostKey, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.key << " " << row.serviceActionKey);
        // Starts from the opposite value, so the row passes only if the request really wrote the
        // field.
        disk_->IsDiskCSV = (UCHAR)(1 - row.csv);
        // Service action 7 registers and reserves nothing, so the rows do not disturb each other.
        // The request fails, which does not matter here: the field is set regardless of the
        // outcome.
        PrRequest r = PrRequest::Out(7, 0, row.key, row.serviceActionKey);
        Send(r);
        EXPECT_EQ(row.csv, disk_->IsDiskCSV);
    }
}

// Each path's event is raised at passive level with the disk's lock free,
// before the request goes down the next path.
TEST_F(ClusterPrinTest, EventsAreRaisedWithTheDiskLockReleased) {
    // Set by the filter and checked at the end; otherwise the test would pass without its inner
    // checks if the request never reached slot 1.
    bool checked = false;
    Filter(1, [&](PIRP irp) {
        EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
        // The verifier stops the test when the lock is still held here.
        KIRQL irql;
        KeAcquireSpinLock(&disk_->Lock, &irql);
        KeReleaseSpinLock(&disk_->Lock, irql);
        // The filter sits on slot 1, so it runs after slot 0 is done. Exactly one event, carrying
        // slot 0, must be in the ring by then; events saved up until the end of the request would
        // leave it empty.
        EXPECT_EQ((std::vector<std::pair<NTSTATUS, ULONG>>{{MSG_PATH_REGISTERED, 0}}), RaisedEvents());
        checked = true;
        return Pass(irp);
    });
    PrRequest r = PrRequest::Out(kRegister, 0, 0, kClusterKey);
    EXPECT_EQ(STATUS_SUCCESS, Send(r));
    EXPECT_TRUE(checked);
    EXPECT_EQ(4u, RaisedEvents().size());
}

// ---------------------------------------------------------------------------
// End to end: the cluster's SRBs sent to the multipath disk under MPIO

class ClusterPrMpioTest : public driver_test::MpioMachineTest {
protected:
    // Returns the status of the I/O request, not a handler's own result: here the SRB goes to
    // MPIO's disk and there is no test driver in between to record one.
    NTSTATUS Prout(UCHAR action, UCHAR type, ULONGLONG key, ULONGLONG serviceActionKey) {
        PrRequest r = PrRequest::Out(action, type, key, serviceActionKey);
        return SendSrbTo(view_.diskDevice, r);
    }

    // WRITE(10) of one block at LBA 0.
    NTSTATUS Write() {
        // PrRequest serves as a plain SRB holder here. Cdb stores its length in bytes 7 and 8,
        // which in a WRITE(10) are the number of blocks, so 1 means one block, matching the 512
        // bytes of data. The address bytes stay zero.
        PrRequest r;
        r.data.assign(512, 0x5A);
        r.Cdb(SCSIOP_WRITE, 0, 0, 1);
        r.srb.SrbFlags = SRB_FLAGS_DATA_OUT;
        return SendSrbTo(view_.diskDevice, r);
    }

    // Filled in by the test after Load; Prout and Write need it before they can send.
    simmpio::DiskView view_;
};

TEST_F(ClusterPrMpioTest, TheClustersRegistrationAndReservationLandInTheStorage) {
    ASSERT_EQ(STATUS_SUCCESS, Load());
    view_ = mpio_->Disks().at(0);
    // The identifier MPIO keeps for a path is the driver's own PPathInfo, which leads from MPIO's
    // view of the disk to the books checked below.
    PMPDISK disk = static_cast<PPathInfo>(view_.paths.at(0).dsmId)->Disk;
    const uint32_t lun = storage_->path(view_.paths.at(0).portPath).lun;
    SetTraceFlags(DD_TRACE_CONSOLE | DL_IOCTL_TRC | DL_INFO_TRC | DL_ERR_TRC);
    // Done after loading, so that the event counts below contain only what the cluster's two
    // requests raised.
    GmEventRingReset();

    // The registration has to come first: RESERVE is accepted only from a nexus that holds the key
    // it names.
    ASSERT_EQ(STATUS_SUCCESS, Prout(kRegister, 0, 0, kClusterKey));
    ASSERT_EQ(STATUS_SUCCESS, Prout(kReserve, kExclusiveRegistrantsOnly, kClusterKey, 0));

    const simstor::PersistentReservationView view = storage_->PersistentReservationState(lun);
    ASSERT_EQ(view_.paths.size(), view.registrations.size()) << "every path of this host registered";
    for (const auto& registration : view.registrations) {
        ULONGLONG key;
        std::memcpy(&key, registration.key.data(), sizeof key);
        EXPECT_EQ(kClusterKey, key);
        EXPECT_EQ(0u, storage_->path(registration.nexus).host);
    }
    ASSERT_TRUE(view.reservation.has_value());
    EXPECT_EQ(kExclusiveRegistrantsOnly, view.reservation->type);
    EXPECT_EQ(DD_RESERVE_SCSI3, (LONG)disk->ReserveState);
    EXPECT_EQ(1, disk->ClusterKeySet);
    EXPECT_EQ(kClusterKey, disk->ClusterKey);
    EXPECT_EQ(view_.paths.size(), topology_test::CountEvents(MSG_PATH_REGISTERED));
    EXPECT_EQ(1u, topology_test::CountEvents(MSG_MPDISK_RESERVED));

    // This host writes on; the peer meets the reservation.
    EXPECT_EQ(STATUS_SUCCESS, Write());
    // The peer never registered, and this type of reservation shuts out every nexus without a
    // registration, so each of its paths must be refused. This host's write goes through on
    // whichever path is picked, as all of them are registered.
    UCHAR block[512] = {};
    const UCHAR write10[10] = {SCSIOP_WRITE, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    size_t peerPaths = 0;
    for (simstor::PathId id : storage_->PathsOfLun(lun)) {
        if (storage_->path(id).host == 0)
            continue;
        peerPaths++;
        EXPECT_EQ(SCSISTAT_RESERVATION_CONFLICT, storage_->Execute(id, write10, block).scsi.status);
    }
    // Without any path of the peer the loop would check nothing and the test would still pass.
    EXPECT_NE(0u, peerPaths);
}

} // namespace
