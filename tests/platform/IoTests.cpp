// IRPs through a two-driver stack: completion order, MORE_PROCESSING_REQUIRED, copy-back; device
// objects plugged in again under one instance, and the interface link they share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <testing/io.h>
#include <testing/platform.h>
#include <wdm.h>

namespace {

// What LowerDispatch does with the next IRP; each test sets it through gLower before sending.
struct LowerBehaviour {
  NTSTATUS status;
  ULONG_PTR information;
  bool pend;
};
LowerBehaviour gLower;
// The IRP LowerDispatch last pended, kept so a test can complete it later; SetUp clears it.
PIRP gHeld = nullptr;

// Fills the whole output length with 0xA0, 0xA1, … whatever Information says, so a test can count
// how many bytes were copied back. It then either pends the IRP in gHeld or completes it with
// gLower's status and information.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  // IRPs with no system buffer skip the fill.
  for (ULONG i = 0; buffer && i < out; ++i) buffer[i] = static_cast<uint8_t>(0xA0 + i);
  irp->IoStatus.Status = gLower.status;
  irp->IoStatus.Information = gLower.information;
  if (gLower.pend) {
    IoMarkIrpPending(irp);
    gHeld = irp;
    return STATUS_PENDING;
  }
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return gLower.status;
}

class TwoDriverStack : public testing::Test {
 protected:
  void SetUp() override {
    driver_ = platform::CreateDriverObject(u"lower");
    // Every major function goes to LowerDispatch, so any request type sent to device_ reaches it.
    for (auto& entry : driver_->MajorFunction) entry = LowerDispatch;
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_), STATUS_SUCCESS);
    gHeld = nullptr;
  }
  void TearDown() override {
    IoDeleteDevice(device_);
    platform::DeleteDriverObject(driver_);
  }
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
};

// expectedCopied is how many leading output bytes should carry the pattern; overrunReported is
// whether the "above the output length" violation is expected.
struct CopyBackCase {
  const char* name;
  NTSTATUS status;
  ULONG_PTR information;
  size_t expectedCopied;
  bool overrunReported;
};

class BufferedCopyBack : public TwoDriverStack, public testing::WithParamInterface<CopyBackCase> {};

TEST_P(BufferedCopyBack, CopiesInformationBytesOnlyForNonErrors) {
  const CopyBackCase& c = GetParam();
  gLower = {c.status, c.information, false};
  platform::ScopedViolationCapture capture;
  platform::Request request(device_, IRP_MJ_DEVICE_CONTROL);
  request.DeviceControl(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), {1, 2}, 8);
  EXPECT_EQ(request.Send(), c.status);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(request.Output()[i], i < c.expectedCopied ? 0xA0 + i : 0) << i;
  EXPECT_EQ(capture.Contains("above the output length"), c.overrunReported);
}

INSTANTIATE_TEST_SUITE_P(Io, BufferedCopyBack,
                         testing::Values(CopyBackCase{"Success", STATUS_SUCCESS, 4, 4, false},
                                         CopyBackCase{"Warning", STATUS_BUFFER_OVERFLOW, 8, 8, false},
                                         CopyBackCase{"Error", STATUS_BUFFER_TOO_SMALL, 4, 0, false},
                                         CopyBackCase{"Overrun", STATUS_SUCCESS, 12, 8, true}),
                         [](const testing::TestParamInfo<CopyBackCase>& info) { return info.param.name; });

// Adds 1 when called with no device and 100 otherwise, so the total shows both the number of calls
// and which kind they were. MORE_PROCESSING_REQUIRED stops completion, leaving the IRP with the
// driver that allocated it.
NTSTATUS KeepIrp(PDEVICE_OBJECT device, PIRP, PVOID context) {
  *static_cast<int*>(context) += device == nullptr ? 1 : 100;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A freshly allocated IRP has no current location, so the major function and completion routine go
// on the next location, the one the lower driver reads. Reuse while the IRP is pended is reported;
// once it is completed, reuse resets the status and puts CurrentLocation back at StackCount + 1,
// as on a fresh IRP.
TEST_F(TwoDriverStack, DriverAllocatedIrpIsKeptByItsCompletionRoutineAndReusedAfterwards) {
  gLower = {STATUS_SUCCESS, 0, true};
  PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  int calls = 0;
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  IoSetCompletionRoutine(irp, KeepIrp, &calls, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
  {
    platform::ScopedViolationCapture capture;
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(capture.Contains("still outstanding"));
  }
  IoCompleteRequest(gHeld, IO_NO_INCREMENT);
  EXPECT_EQ(calls, 1);  // called with no device of its own: the IRP has no location for it
  IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
  IoFreeIrp(irp);
}

// A cancel routine is entered holding the cancel spin lock; it must release it with the IRQL saved
// in the IRP before completing.
void CancelHeld(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The first cancel runs CancelHeld and completes the request with STATUS_CANCELLED; the second
// finds nothing pending and returns false.
TEST_F(TwoDriverStack, CancelRunsTheHoldersCancelRoutineOnce) {
  gLower = {STATUS_SUCCESS, 0, true};
  platform::Request request(device_, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  EXPECT_EQ(request.Send(), STATUS_PENDING);
  IoSetCancelRoutine(gHeld, CancelHeld);
  EXPECT_TRUE(request.Cancel());
  EXPECT_TRUE(request.Completed());
  EXPECT_EQ(request.Status(), STATUS_CANCELLED);
  EXPECT_FALSE(request.Cancel());
}

// Information 3 with a 4-byte buffered output copies only bytes 0..2, so output[2] holds 0xA2 and
// output[3] keeps its 0. The event given to the builder is signalled on completion.
TEST_F(TwoDriverStack, BuiltDeviceControlSignalsItsEventAndFreesItself) {
  gLower = {STATUS_SUCCESS, 3, false};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK status{};
  uint8_t input[2] = {9, 9}, output[4] = {};
  PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), device_,
                                           input, 2, output, 4, FALSE, &done, &status);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(device_, irp), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&done), 1);
  EXPECT_EQ(status.Information, 3u);
  EXPECT_EQ(output[2], 0xA2);
  EXPECT_EQ(output[3], 0);
}

// gHeld is this same IRP. Completing it through gHeld runs KeepIrp, so the next IoCompleteRequest
// is a second completion of one IRP and is reported.
TEST_F(TwoDriverStack, CompletingTwiceAndFreeingAnOutstandingIrpAreReported) {
  gLower = {STATUS_SUCCESS, 0, true};
  PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
  int calls = 0;
  IoSetCompletionRoutine(irp, KeepIrp, &calls, TRUE, TRUE, TRUE);
  IoCallDriver(device_, irp);
  platform::ScopedViolationCapture capture;
  IoFreeIrp(irp);
  EXPECT_TRUE(capture.Contains("still outstanding"));
  IoCompleteRequest(gHeld, IO_NO_INCREMENT);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_TRUE(capture.Contains("completed twice"));
  IoFreeIrp(irp);
}

// A bus that answers every open and close, and notes the device object an open reached.
PDEVICE_OBJECT gOpened = nullptr;

// Records the device only for IRP_MJ_CREATE and completes every request with success.
NTSTATUS AnswerOpen(PDEVICE_OBJECT device, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) gOpened = device;
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

constexpr GUID kInterfaceClass = {0x3F110A10, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// One headset plugged in, removed and plugged in again: each time the bus makes a device object
// under the same instance, and the device registers the same interface.
class OneInstance : public testing::Test {
 protected:
  // The bus driver handles only create and close; other major functions are left as
  // CreateDriverObject set them.
  void SetUp() override {
    bus_ = platform::CreateDriverObject(u"\\Driver\\InstanceBus");
    bus_->MajorFunction[IRP_MJ_CREATE] = bus_->MajorFunction[IRP_MJ_CLOSE] = AnswerOpen;
    gOpened = nullptr;
  }
  void TearDown() override { platform::DeleteDriverObject(bus_); }

  // A device object of the instance with its interface enabled; the caller frees the link.
  PDEVICE_OBJECT PlugIn(UNICODE_STRING* link) {
    PDEVICE_OBJECT pdo = nullptr;
    EXPECT_EQ(IoCreateDevice(bus_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
    // Every plug-in uses the same instance path, which is what lets IoRegisterDeviceInterface hand
    // back the same link each time.
    platform::SetDeviceInstance(pdo, u"USB\\VID_3F11&PID_0A10\\KV1-000010");
    // The link buffer is allocated by this call; callers free it with RtlFreeUnicodeString.
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kInterfaceClass, nullptr, link), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(link, TRUE), STATUS_SUCCESS);
    return pdo;
  }

  // Opens the link as user mode would; the device object the open reached, or null.
  static PDEVICE_OBJECT Open(const UNICODE_STRING& link, NTSTATUS* status) {
    // Cleared first, so a failed open returns null rather than a device an earlier open reached.
    gOpened = nullptr;
    PFILE_OBJECT file = nullptr;
    *status = platform::OpenDeviceInterface(std::u16string(link.Buffer, link.Length / sizeof(WCHAR)), &file);
    // Closing right away means the file holds no reference to the device after Open returns.
    if (file != nullptr) platform::CloseFile(file);
    return gOpened;
  }

  // One entry per interface record with this link text, so a stale record would show up as a
  // second entry.
  static std::vector<PDEVICE_OBJECT> BoundTo(const UNICODE_STRING& link) {
    std::vector<PDEVICE_OBJECT> devices;
    for (const auto& record : platform::DeviceInterfaces()) {
      if (record.symbolicLink == std::u16string(link.Buffer, link.Length / sizeof(WCHAR)))
        devices.push_back(record.pdo);
    }
    return devices;
  }

  PDRIVER_OBJECT bus_ = nullptr;
};

TEST_F(OneInstance, APlugInAgainGetsTheLinkOnItsFreshDeviceObject) {
  UNICODE_STRING firstLink{}, secondLink{};
  PDEVICE_OBJECT first = PlugIn(&firstLink);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(Open(firstLink, &status), first);
  // The interface is disabled before the device object is deleted, as on a normal removal.
  EXPECT_EQ(IoSetDeviceInterfaceState(&firstLink, FALSE), STATUS_SUCCESS);
  IoDeleteDevice(first);

  PDEVICE_OBJECT second = PlugIn(&secondLink);
  ASSERT_EQ(std::u16string(secondLink.Buffer), std::u16string(firstLink.Buffer)) << "one instance, one link";
  // The link is bound to the new device object alone, not to the deleted first one.
  EXPECT_EQ(BoundTo(secondLink), std::vector<PDEVICE_OBJECT>{second});
  EXPECT_EQ(Open(secondLink, &status), second);
  EXPECT_EQ(status, STATUS_SUCCESS);
  RtlFreeUnicodeString(&firstLink);
  RtlFreeUnicodeString(&secondLink);
  IoDeleteDevice(second);
}

// A removed device whose driver left its interface enabled, its object still referenced: no open
// reaches it, and the object goes with its last reference.
TEST_F(OneInstance, ARemovedDeviceObjectIsOpenedThroughNoLinkAndGoesWithItsLastReference) {
  UNICODE_STRING link{};
  PDEVICE_OBJECT removed = PlugIn(&link);
  // The extra reference keeps the object alive after IoDeleteDevice, while its interface stays
  // enabled.
  ObReferenceObject(removed);
  IoDeleteDevice(removed);
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Open(link, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
  // After the last reference is dropped the record remains, but its device pointer is null.
  ObDereferenceObject(removed);
  EXPECT_EQ(BoundTo(link), std::vector<PDEVICE_OBJECT>{nullptr}) << "the link keeps no freed object";
  EXPECT_EQ(Open(link, &status), nullptr);
  EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
  RtlFreeUnicodeString(&link);
}

}  // namespace
