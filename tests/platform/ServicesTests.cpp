// Registry, \SystemRoot\ files, callback objects and the run-time library's string rules.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <ntstrsafe.h>
#include <testing/platform.h>
#include <testing/registry.h>
#include <wdm.h>

namespace {

// Opens a key by its full path, matching case-insensitively. A failed open is recorded as a
// non-fatal expectation, and the handle is still returned (nullptr if nothing was written), so the
// caller's test keeps running.
HANDLE OpenKey(const char16_t* path, ACCESS_MASK access) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  EXPECT_EQ(ZwOpenKey(&key, access, &attributes), STATUS_SUCCESS);
  return key;
}

// One buffer-size row: name becomes the test-name suffix, length is the buffer size passed in, and
// status and resultLength are what the query must report.
struct QueryCase {
  const char* name;
  ULONG length;
  NTSTATUS status;
  ULONG resultLength;
};

class ValueQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(ValueQuery, AnswersBySizeOfTheCallersBuffer) {
  const QueryCase& c = GetParam();
  // The value is set under one spelling and read under another (path and value name), so both
  // lookups must ignore case.
  platform::SetRegistryValue(u"\\Registry\\Machine\\SOFTWARE\\Test", u"Blob", REG_BINARY, {1, 2, 3, 4, 5});
  HANDLE key = OpenKey(u"\\registry\\machine\\software\\TEST", KEY_READ);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"blob");
  uint8_t buffer[32] = {};
  ULONG result = 0;
  // The five-byte value needs 12 header bytes plus 5 data bytes, which is 17. So 11 bytes cannot
  // even hold the header (too small), 12 holds the header but no data (overflow), and 17 holds it
  // all; every row reports the full 17 needed.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, c.length, &result), c.status);
  EXPECT_EQ(result, c.resultLength);
  if (c.status == STATUS_SUCCESS) {
    // Data[4] is the fifth and last byte of the value, so reading 5 there shows the data was
    // copied completely.
    EXPECT_EQ(reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data[4], 5);
  }
  ZwClose(key);
}

INSTANTIATE_TEST_SUITE_P(Registry, ValueQuery,
                         testing::Values(QueryCase{"ShorterThanHeader", 11, STATUS_BUFFER_TOO_SMALL, 17},
                                         QueryCase{"HeaderOnly", 12, STATUS_BUFFER_OVERFLOW, 17},
                                         QueryCase{"Exact", 17, STATUS_SUCCESS, 17}),
                         [](const testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

// Creating SOFTWARE\ASIO\Device fails while ASIO is missing, because only the last component is
// made. After ASIO exists, the same call succeeds, and the disposition shows the key is new.
TEST(Registry, CreateMakesOnlyTheLastComponentAndReadOnlyKeysRefuseWrites) {
  platform::CreateRegistryKey(u"\\Registry\\Machine\\SOFTWARE");
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\Registry\\Machine\\SOFTWARE\\ASIO\\Device");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key;
  EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  platform::CreateRegistryKey(u"\\Registry\\Machine\\SOFTWARE\\ASIO");
  ULONG disposition = 0;
  ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
  ZwClose(key);
  HANDLE readOnly = OpenKey(u"\\Registry\\Machine\\SOFTWARE\\ASIO\\Device", KEY_READ);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Value");
  ULONG value = 1;
  // The handle was opened with KEY_READ only, so a write through it is refused even though the key
  // exists.
  EXPECT_EQ(ZwSetValueKey(readOnly, &name, 0, REG_DWORD, &value, 4), STATUS_ACCESS_DENIED);
  ZwClose(readOnly);
  // The capture starts after the first close, so only the second close of the same handle can
  // produce the report being checked.
  platform::ScopedViolationCapture capture;
  ZwClose(readOnly);
  EXPECT_TRUE(capture.Contains("closed twice"));
}

TEST(Files, SystemRootFilesReadAtAnOffsetUntilTheEnd) {
  // The file is added as Drv.ini but opened as \SystemRoot\drv.INI, so the name match ignores
  // case.
  platform::AddSystemRootFile(u"Drv.ini", {'a', 'b', 'c'});
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\SystemRoot\\drv.INI");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE file;
  IO_STATUS_BLOCK io;
  ASSERT_EQ(ZwCreateFile(&file, GENERIC_READ, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                         FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  char buffer[8] = {};
  LARGE_INTEGER offset{};
  offset.QuadPart = 1;
  // Reading 8 bytes from offset 1 of the 3-byte file returns only the 2 remaining bytes. The
  // zeroed buffer leaves "bc" terminated.
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 8, &offset, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 2u);
  EXPECT_STREQ(buffer, "bc");
  offset.QuadPart = 3;
  // An offset equal to the file size (3) has nothing left to read, which gives STATUS_END_OF_FILE
  // rather than a zero-length success.
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 8, &offset, nullptr), STATUS_END_OF_FILE);
  ZwClose(file);
}

// order records which callbacks ran, in sequence. inside and release are atomics because Slow and
// the test thread read them from different threads.
struct CallbackLog {
  std::vector<int> order;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
};

void First(PVOID context, PVOID, PVOID) { static_cast<CallbackLog*>(context)->order.push_back(1); }
void Second(PVOID context, PVOID, PVOID) { static_cast<CallbackLog*>(context)->order.push_back(2); }
// Stays inside the callback until the test sets release, so the test can see whether unregistering
// returned while the callback still ran.
void Slow(PVOID context, PVOID, PVOID) {
  auto* log = static_cast<CallbackLog*>(context);
  log->inside = true;
  while (!log->release) std::this_thread::yield();
  log->inside = false;
}

PCALLBACK_OBJECT OpenCallback(const char16_t* name, ULONG attributes) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &text, attributes, nullptr, nullptr);
  PCALLBACK_OBJECT object = nullptr;
  // Passing TRUE, TRUE asks for the object to be created if it is missing and allows several
  // registrations on it. Each call takes a reference that the caller must drop.
  EXPECT_EQ(ExCreateCallback(&object, &oa, TRUE, TRUE), STATUS_SUCCESS);
  return object;
}

TEST(Callbacks, NamedObjectCallsEveryRegistrationInOrder) {
  CallbackLog log;
  PCALLBACK_OBJECT a = OpenCallback(u"\\Callback\\StreamEngineAddr1", OBJ_CASE_INSENSITIVE | OBJ_PERMANENT);
  // The lower-case name must resolve to the object already created, so a and b are the same
  // pointer.
  PCALLBACK_OBJECT b = OpenCallback(u"\\callback\\streamengineaddr1", OBJ_CASE_INSENSITIVE);
  EXPECT_EQ(a, b);
  PVOID r1 = ExRegisterCallback(a, First, &log);
  PVOID r2 = ExRegisterCallback(b, Second, &log);
  {
    platform::ScopedIrql dispatch;
    // One notification runs both registrations in the order they were registered, even though they
    // were made through a and b.
    ExNotifyCallback(a, nullptr, nullptr);
  }
  EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
  ExUnregisterCallback(r1);
  ExUnregisterCallback(r2);
  // Each of the two opens took its own reference, so both are dropped.
  ObDereferenceObject(a);
  ObDereferenceObject(b);
}

TEST(Callbacks, UnregisterWaitsForTheRunningCallback) {
  CallbackLog log;
  PCALLBACK_OBJECT object = OpenCallback(u"\\Callback\\CyclicControlAddr2", OBJ_CASE_INSENSITIVE);
  PVOID registration = ExRegisterCallback(object, Slow, &log);
  std::thread notifier([&] { ExNotifyCallback(object, nullptr, nullptr); });
  while (!log.inside) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    log.release = true;
  });
  // The releaser lets Slow finish about 30 ms later. Unregistering must block until then, which is
  // why inside is already false on return.
  ExUnregisterCallback(registration);
  EXPECT_FALSE(log.inside);
  platform::ScopedExternalWait joining;
  notifier.join();
  releaser.join();
  ObDereferenceObject(object);
}

struct PrintCase {
  const char16_t* expected;
  size_t cch;
  NTSTATUS status;
};

TEST(StringFormatting, BoundedWideFormattingTerminatesAndSignalsTruncation) {
  WCHAR buffer[49];
  EXPECT_EQ(RtlStringCchPrintfW(buffer, 49, u"%sOut%02d", u"SPK", 3), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"SPKOut03");
  // A count of 5 leaves room for 4 characters plus the terminator, so "MicIn01" is cut to "MicI",
  // and the cut is reported as overflow.
  EXPECT_EQ(RtlStringCchPrintfW(buffer, 5, u"%sIn%02d", u"Mic", 1), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(buffer), u"MicI");
  // %S takes a narrow string and %ws a wide one. %2d pads 7 with a space, %x prints 255 as ff, and
  // %u prints 4000000000, a value above INT_MAX.
  EXPECT_EQ(RtlStringCchPrintfW(buffer, 49, u"%S|%ws|%2d|%x|%u", "narrow", u"wide", 7, 255u, 4000000000u), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"narrow|wide| 7|ff|4000000000");
  char narrow[40];
  EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof(narrow), "\\Callback\\AudioHalAddr%p", reinterpret_cast<void*>(0xABC)),
            STATUS_SUCCESS);
  // %p prints 0xABC as 16 upper-case hex digits with leading zeros.
  EXPECT_STREQ(narrow, "\\Callback\\AudioHalAddr0000000000000ABC");
  size_t length;
  WCHAR unterminated[4] = {u'a', u'b', u'c', u'd'};
  // None of the 4 allowed characters is a terminator, so the length query fails instead of reading
  // past the array.
  EXPECT_EQ(RtlStringCchLengthW(unterminated, 4, &length), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlStringCchLengthW(u"abc", 50, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 3u);
}

TEST(StringConversion, GuidTextNeedsBracesAndAnsiReplacesNonAscii) {
  struct {
    const char16_t* text;
    NTSTATUS status;
  } cases[] = {
      {u"{686BB928-366E-4DF7-BA6A-A138DE7C4B51}", STATUS_SUCCESS},
      {u"{686bb928-366e-4df7-ba6a-a138de7c4b51}", STATUS_SUCCESS},
      {u"686BB928-366E-4DF7-BA6A-A138DE7C4B51", STATUS_INVALID_PARAMETER},
      {u"{686BB928-366E-4DF7-BA6A-A138DE7C4B5G}", STATUS_INVALID_PARAMETER},
      {u"{686BB928_366E-4DF7-BA6A-A138DE7C4B51}", STATUS_INVALID_PARAMETER},
  };
  for (auto& c : cases) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, c.text);
    GUID guid{};
    EXPECT_EQ(RtlGUIDFromString(&text, &guid), c.status);
    if (c.status == STATUS_SUCCESS) {
      // Data1 comes from the first eight digits, and Data4[7] from the last two (51).
      EXPECT_EQ(guid.Data1, 0x686BB928u);
      EXPECT_EQ(guid.Data4[7], 0x51);
    }
  }
  UNICODE_STRING product;
  RtlInitUnicodeString(&product, u"Head\u00e9set");
  ANSI_STRING ansi;
  // TRUE makes the call allocate ansi.Buffer, which RtlFreeAnsiString releases. The character
  // outside ASCII comes out as '?'.
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &product, TRUE), STATUS_SUCCESS);
  EXPECT_STREQ(ansi.Buffer, "Head?set");
  RtlFreeAnsiString(&ansi);
}

}  // namespace
