// The sizes, offsets and codes of the SCSI port records that must agree
// between the user-mode and the kernel headers, as one list that each side
// evaluates against its own declarations (a macro, since the two sets of
// declarations never meet in one translation unit).
#pragma once

#define OSTREL_SCSI_LAYOUT_LIST                                                                              \
    {                                                                                                        \
        sizeof(SCSI_PASS_THROUGH), offsetof(SCSI_PASS_THROUGH, DataTransferLength),                          \
            offsetof(SCSI_PASS_THROUGH, DataBufferOffset), offsetof(SCSI_PASS_THROUGH, SenseInfoOffset),     \
            offsetof(SCSI_PASS_THROUGH, Cdb), sizeof(SCSI_PASS_THROUGH_DIRECT),                              \
            offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), sizeof(SCSI_ADDRESS),                            \
            offsetof(SCSI_ADDRESS, PortNumber), sizeof(SCSI_BUS_DATA), sizeof(SCSI_ADAPTER_BUS_INFO),        \
            offsetof(SCSI_INQUIRY_DATA, InquiryData), IOCTL_SCSI_PASS_THROUGH, IOCTL_SCSI_GET_INQUIRY_DATA,  \
            IOCTL_SCSI_GET_ADDRESS, IOCTL_SCSI_PASS_THROUGH_DIRECT, IOCTL_SCSI_RESCAN_BUS,                   \
            IOCTL_SCSI_GET_CAPABILITIES, sizeof(IO_SCSI_CAPABILITIES),                                       \
            offsetof(IO_SCSI_CAPABILITIES, AlignmentMask), offsetof(IO_SCSI_CAPABILITIES, AdapterUsesPio)    \
    }
