// The private ASIO operations of CUSBDev. The ASIO client records, rings and streams are not
// part of this driver image yet: every operation answers STATUS_NOT_IMPLEMENTED, so opens of the
// ASIO interface fail and no ASIO stream ever runs.
#include "USBDev.h"

NTSTATUS CUSBDev::Open(PFILE_OBJECT) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::Reserved(PFILE_OBJECT) { return STATUS_UNSUCCESSFUL; }
NTSTATUS CUSBDev::Close(PFILE_OBJECT) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetDriverName(PFILE_OBJECT, PVOID, ULONG*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetChannels(PFILE_OBJECT, PVOID, ULONG) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetChannelInfo(PFILE_OBJECT, PVOID, ULONG) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::SetNotifyEvent(PFILE_OBJECT, PHANDLE) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::ClearNotifyEvent(PFILE_OBJECT) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetOwnerFlag(PFILE_OBJECT, PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetSampleTypes(PFILE_OBJECT, PVOID, ULONG*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetLatencyTable(PFILE_OBJECT, PVOID, ULONG*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::SetSampleType(PFILE_OBJECT, ULONG) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::SetLatency(PFILE_OBJECT, ULONG) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetBufferFrames(PFILE_OBJECT, PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetSampleRate(PFILE_OBJECT, PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::CanSampleRate(PFILE_OBJECT, PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::SetSampleRate(PFILE_OBJECT, PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetBufferSize(PFILE_OBJECT, PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::CreateBuffers(PFILE_OBJECT, PVOID, ULONG, PVOID, ULONG*) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::DisposeBuffers(PFILE_OBJECT) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::Start(PFILE_OBJECT, PHANDLE) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::Stop(PFILE_OBJECT, PIRP) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::CheckMode(PFILE_OBJECT, PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::SetMode(PFILE_OBJECT, PVOID) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS CUSBDev::GetMode(PFILE_OBJECT, PVOID) { return STATUS_NOT_IMPLEMENTED; }

// Leaving D0 stops running ASIO streams and marks them for the return to D0.
void CUSBDev::SuspendAsio() {
  if (AsioRunning == 0) return;
  AsioRunning = 0;
  AsioResumePending = 1;
}

void CUSBDev::ResumeAsio() {
  if (AsioResumePending == 0) return;
  AsioResumePending = 0;
  AsioRunning = 1;
}

void CUSBDev::FreeAsioClients() { InitializeListHead(&AsioClients); }
