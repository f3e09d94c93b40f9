// The INI reader. The file is read one byte per request; lines end at a carriage return, which
// always swallows the byte after it (the line feed the format assumes).
#include "usb/IniFile.h"

#include <ntstrsafe.h>

#include <new>

#include "common/CoreTrace.h"
#include "common/PoolTag.h"
#include "interfaces/SettingsAccess.h"

namespace {

// Reads a text file from under the system root and copies this device's entries into the settings
// store. Init captures the device's first hardware ID in uppercase ASCII and builds m_Path.
// GetVersion opens the file, takes the first number after the [VERSION] header and closes the file
// again. OpenModule reopens it and finds, under a fixed section, the line keyed by the hardware
// ID; that line's value names the device's sections. ImportAll then walks every header starting
// with that name and writes each value line. Every read goes through ReadLine, which advances
// m_Offset and refills the shared m_Line buffer that matching and parsing inspect.
constexpr ULONG kHardwareIdBufferBytes = 1000;
constexpr ULONG kModuleNameBytes = 100;
// Header buffers hold 79 characters plus the terminator; a bracketed name that does not fit makes
// the print fail, and the search is refused rather than cut.
constexpr ULONG kHeaderChars = 79;
constexpr ULONG kSubkeyChars = 80;
// FindSectionWithSubkey looks for the closing bracket only below this index.
constexpr ULONG kSubkeySearchChars = 127;
constexpr UCHAR kCr = 13;
constexpr UCHAR kLf = 10;

// Prefix of m_Path (12 characters); the whole path must fit kPathChars wide characters, terminator
// included.
PCWSTR const kSystemRoot = u"\\SystemRoot\\";
PCWSTR const kDefaultIniName = u"" KORVEL_BUILD_NAME ".INI";
PCWSTR const kIniVersionValue = u"IniVersion";
PCWSTR const kModuleNameValue = u"ModuleName";

// Only ASCII a to z change; every other byte passes through.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Bounded length: returns capacity when no terminator lies inside it.
ULONG TextLength(const char* text, ULONG capacity) {
  ULONG n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return n;
}

// A file name under the system root: no separators, drive letters or parent references.
bool IsPlainFileName(const WCHAR* name) {
  // An empty name is refused, so the path can never be the system root directory itself.
  if (name[0] == 0) return false;
  for (ULONG i = 0; name[i] != 0; ++i) {
    const WCHAR c = name[i];
    if (c == u'\\' || c == u'/' || c == u':') return false;
    // Two dots anywhere are refused, also inside a name such as "a..b".
    if (c == u'.' && name[i + 1] == u'.') return false;
  }
  return true;
}

}  // namespace

CIniFile::CIniFile(PDEVICE_OBJECT deviceObject) : m_DeviceObject(deviceObject) {}

// Init may have left m_Line null, so it is freed only when present.
CIniFile::~CIniFile() {
  PAGED_CODE();
  Close();
  if (m_Line != nullptr) {
    ExFreePool(m_Line);
    m_Line = nullptr;
  }
}

// The line buffer lives as long as the object; when only the ID buffer fails, m_Line is kept and
// freed by the destructor.
NTSTATUS CIniFile::Init() {
  PAGED_CODE();
  auto* ids = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, kHardwareIdBufferBytes, kTagIniBuffer));
  m_Line = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kIniLineBytes, kTagIniBuffer));
  if (ids == nullptr || m_Line == nullptr) {
    if (ids != nullptr) ExFreePool(ids);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zeroing keeps the property text terminated even when the read fills the buffer.
  RtlZeroMemory(ids, kHardwareIdBufferBytes);
  RtlZeroMemory(m_Line, kIniLineBytes);

  ULONG resultLength = 0;
  // The last character stays 0, so the first ID is terminated whatever the property holds.
  NTSTATUS status = PcGetDeviceProperty(m_DeviceObject, DevicePropertyHardwareID,
                                        kHardwareIdBufferBytes - sizeof(WCHAR), ids, &resultLength);
  if (NT_SUCCESS(status)) {
    ULONG n = 0;
    // At most kHardwareIdChars - 1 units of the first ID are copied; units above 0x7F become '?'
    // and letters are uppercased, so "abc" becomes "ABC".
    for (; n + 1 < kHardwareIdChars && ids[n] != 0; ++n) {
      const WCHAR c = ids[n];
      m_HardwareId[n] = UpperAscii(c < 0x80 ? static_cast<char>(c) : '?');
    }
    m_HardwareId[n] = 0;

    // The extra element past the 100 bytes read keeps the name terminated even when the stored
    // value fills them.
    WCHAR moduleName[kModuleNameBytes / sizeof(WCHAR) + 1] = {};
    PCWSTR name = kDefaultIniName;
    // A stored name is used only when the read succeeds and it is a plain file name; otherwise the
    // built-in default name stays.
    if (NT_SUCCESS(
            AccessSettingsValue(m_DeviceObject, kSettingsRead, moduleName, kModuleNameBytes, kModuleNameValue)) &&
        IsPlainFileName(moduleName)) {
      name = moduleName;
    }
    // For a 20-character name the path is 12 + 20 = 32 characters; anything over 49 fails the
    // print and Init reports STATUS_UNSUCCESSFUL.
    status = RtlStringCchPrintfW(m_Path, kPathChars, u"%s%s", kSystemRoot, name);
    if (!NT_SUCCESS(status)) {
      CoreTrace(TRACE_LEVEL_ERROR, "CIniFile::Init: INI path does not fit, 0x%08X", status);
      status = STATUS_UNSUCCESSFUL;
    }
  }
  // When the hardware ID cannot be read, that status is returned and m_Path stays empty, so a
  // later Open fails.
  ExFreePool(ids);
  return status;
}

// Each call starts over at byte 0. A failed open leaves m_File null, and ReadLine then returns -1
// at once.
NTSTATUS CIniFile::Open() {
  PAGED_CODE();
  Close();
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, m_Path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  // FILE_OPEN makes a missing file fail instead of being created; reads are synchronous, so each
  // ZwReadFile returns with its result.
  NTSTATUS status = ZwCreateFile(&m_File, GENERIC_READ, &attributes, &m_IoStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) m_File = nullptr;
  m_Offset = 0;
  // Effectively no upper bound; reading ends at end of file.
  m_Limit = 0x7FFFFFFF;
  // No header line is pending, so the next section search begins with a fresh ReadLine.
  m_CurrentLineLength = -1;
  return status;
}

void CIniFile::Close() {
  if (m_File != nullptr) {
    ZwClose(m_File);
    m_File = nullptr;
  }
}

// Returns the byte count before the line end, with CR LF written after those bytes in m_Line, or
// -1 when nothing is left. Each byte is one ZwReadFile at m_Offset, so "a=1" followed by CR LF
// returns 3 and moves m_Offset 5 bytes on. A line longer than kIniMaxLineLength returns 4097 with
// no CR LF appended, and its remainder comes back as the next line.
LONG CIniFile::ReadLine() {
  PAGED_CODE();
  if (m_File == nullptr || m_Line == nullptr) return -1;
  ULONG count = 0;
  while (static_cast<LONG>(m_Offset) < m_Limit) {
    UCHAR byte = 0;
    LARGE_INTEGER offset;
    offset.QuadPart = m_Offset;
    NTSTATUS status = ZwReadFile(m_File, nullptr, nullptr, nullptr, &m_IoStatus, &byte, 1, &offset, nullptr);
    // A failed read or end of file ends the line; the bytes gathered so far still form a last
    // line.
    if (!NT_SUCCESS(status) || m_IoStatus.Information == 0) break;
    if (byte == kCr) {
      // An empty line returns 0, which callers treat as a line, not as the end.
      m_Offset += 2;
      m_Line[count] = kCr;
      m_Line[count + 1] = kLf;
      return static_cast<LONG>(count);
    }
    m_Line[count++] = byte;
    ++m_Offset;
    if (count > kIniMaxLineLength) return static_cast<LONG>(count);
  }
  // After a successful open, -1 means only that end of file came before any byte.
  if (count == 0) return -1;
  m_Line[count] = kCr;
  m_Line[count + 1] = kLf;
  return static_cast<LONG>(count);
}

// A negative length (no line) or a line shorter than the text never matches; case folding covers
// ASCII letters only.
bool CIniFile::LineStartsWith(LONG length, const char* text, ULONG textLength, bool ignoreCase) const {
  if (length < 0 || static_cast<ULONG>(length) < textLength) return false;
  for (ULONG i = 0; i < textLength; ++i) {
    char c = static_cast<char>(m_Line[i]);
    char t = text[i];
    if (ignoreCase) {
      c = UpperAscii(c);
      t = UpperAscii(t);
    }
    if (c != t) return false;
  }
  return true;
}

// Reads on from the current position to the first line beginning with "[name]", matched
// case-sensitively; text after the bracket does not matter. On success m_Line holds that header
// and m_CurrentLineLength its length.
NTSTATUS CIniFile::FindSection(const char* name) {
  PAGED_CODE();
  if (m_File == nullptr) return STATUS_UNSUCCESSFUL;
  char header[kHeaderChars + 1] = {};
  NTSTATUS status = RtlStringCbPrintfA(header, sizeof(header), "[%s]", name);
  if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;
  const ULONG headerLength = TextLength(header, sizeof(header));
  // Lines are consumed, so a later search continues after the header found here.
  for (LONG length = ReadLine(); length >= 0; length = ReadLine()) {
    if (LineStartsWith(length, header, headerLength, false)) {
      m_CurrentLineLength = length;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// Yields 0 when the file, the header or a parsable line is missing; the scan stops at the next
// header. A four-byte number is copied whole, and a "0xNN" token gives one byte, so
// "IniVersion=0x10,5" yields 16.
ULONG CIniFile::GetVersion() {
  PAGED_CODE();
  ULONG version = 0;
  if (NT_SUCCESS(Open()) && NT_SUCCESS(FindSection("VERSION"))) {
    for (LONG length = ReadLine(); length >= 0 && m_Line[0] != '['; length = ReadLine()) {
      IniParsedLine parsed;
      // Blank, comment and malformed lines are skipped rather than ending the scan.
      if (!NT_SUCCESS(ParseIniLine(m_Line, static_cast<ULONG>(length), IniLineKind::Numeric, &parsed))) continue;
      if (parsed.FirstTokenSize == 4) RtlCopyMemory(&version, parsed.Data, sizeof(version));
      if (parsed.FirstTokenSize == 1) version = parsed.Data[0];
      break;
    }
  }
  // The file is closed on every path, so OpenModule reopens it from the start.
  Close();
  return version;
}

// True when the line begins with the hardware ID (ASCII case ignored) and its value fits
// m_SectionName. m_SectionName then holds the value up to the first blank, tab, CR or ';'. A value
// that is only a comment still matches, leaving the name empty.
bool CIniFile::MatchModuleEntry(LONG length) {
  const ULONG idLength = TextLength(m_HardwareId, sizeof(m_HardwareId));
  if (idLength == 0 || !LineStartsWith(length, m_HardwareId, idLength, true)) return false;
  const ULONG n = static_cast<ULONG>(length);
  ULONG i = idLength;
  while (i < n && (m_Line[i] == ' ' || m_Line[i] == '\t')) ++i;
  // The single character after the key's blanks is taken as the separator.
  ++i;  // the "="
  while (i < n && (m_Line[i] == ' ' || m_Line[i] == '\t')) ++i;
  // Cleared on every attempt, so a matched line's name is never mixed with an earlier line's.
  RtlZeroMemory(m_SectionName, sizeof(m_SectionName));
  if (i < n && m_Line[i] == ';') return true;
  ULONG chars = 0;
  for (; i < n && m_Line[i] != '\t' && m_Line[i] != kCr && m_Line[i] != ' ' && m_Line[i] != ';'; ++i) {
    // At most 49 characters fit, leaving the last byte as terminator; a longer value refuses the
    // line.
    if (chars + 1 >= kSectionNameChars) return false;
    m_SectionName[chars++] = static_cast<char>(m_Line[i]);
  }
  return true;
}

// On success the file stays open just past the device's entry line, for ImportAll; on any failure
// it is closed.
NTSTATUS CIniFile::FindModuleSection() {
  PAGED_CODE();
  NTSTATUS status = Open();
  if (NT_SUCCESS(status)) status = FindSection("AMBREL");
  if (NT_SUCCESS(status)) {
    status = STATUS_UNSUCCESSFUL;
    for (LONG length = ReadLine(); length >= 0 && m_Line[0] != '['; length = ReadLine()) {
      if (MatchModuleEntry(length)) {
        // The entry line stays in m_Line with this length, so the first subkey search tests it
        // before reading on; it does not start with '[' and is passed over.
        m_CurrentLineLength = length;
        status = STATUS_SUCCESS;
        break;
      }
    }
  }
  if (!NT_SUCCESS(status)) Close();
  return status;
}

NTSTATUS CIniFile::OpenModule() {
  PAGED_CODE();
  return FindModuleSection();
}

// Finds the next header "[name]" or "[name:subkey]", with name from m_SectionName. It starts with
// the line already in m_Line when currentLength is at least 1, else with a fresh line. "[name]"
// gives an empty subkey, and "[name:sub]" gives "sub". For name "DEV", "[DEVICE]" is skipped
// because the character after the prefix is neither ']' nor ':'.
NTSTATUS CIniFile::FindSectionWithSubkey(LONG currentLength, char* subkey, ULONG subkeyChars) {
  PAGED_CODE();
  char prefix[kHeaderChars + 1] = {};
  if (!NT_SUCCESS(RtlStringCbPrintfA(prefix, sizeof(prefix), "[%s", m_SectionName))) return STATUS_UNSUCCESSFUL;
  const ULONG prefixLength = TextLength(prefix, sizeof(prefix));
  // A current length of 0, an empty line, is read past just like a missing line.
  for (LONG length = currentLength >= 1 ? currentLength : ReadLine(); length >= 0; length = ReadLine()) {
    if (!LineStartsWith(length, prefix, prefixLength, false) || static_cast<ULONG>(length) <= prefixLength) {
      continue;
    }
    const UCHAR next = m_Line[prefixLength];
    if (next == ']') {
      subkey[0] = 0;
      return STATUS_SUCCESS;
    }
    if (next != ':') continue;
    const ULONG end = static_cast<ULONG>(length) < kSubkeySearchChars ? static_cast<ULONG>(length) : kSubkeySearchChars;
    ULONG chars = 0;
    ULONG i = prefixLength + 1;
    // Copying stops at ']', at the clamp or when subkey has one slot left; a subkey too long for
    // it leaves a non-']' character there and the header is skipped.
    for (; i < end && m_Line[i] != ']' && chars + 1 < subkeyChars; ++i) subkey[chars++] = static_cast<char>(m_Line[i]);
    if (i < end && m_Line[i] == ']' && chars > 0) {
      subkey[chars] = 0;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// Imports one header's block. Each value line after the header is written under the subkey, or to
// the device's own key when the subkey is empty. Writing stops at the next header, at a line that
// does not parse, or at end of file. Failure comes only from finding no further header or from a
// failed allocation, and that failure is how ImportAll stops.
NTSTATUS CIniFile::ImportSection() {
  PAGED_CODE();
  char subkey[kSubkeyChars] = {};
  NTSTATUS status = FindSectionWithSubkey(m_CurrentLineLength, subkey, sizeof(subkey));
  // Cleared so that the next search reads a fresh line, unless the loop below stops on a header.
  m_CurrentLineLength = -1;
  if (!NT_SUCCESS(status)) return status;

  WCHAR wideSubkey[kSubkeyChars] = {};
  // The subkey holds at most 79 characters, so the zeroed last element keeps wideSubkey
  // terminated.
  for (ULONG i = 0; subkey[i] != 0; ++i) wideSubkey[i] = static_cast<UCHAR>(subkey[i]);
  PCWSTR subkeyName = subkey[0] != 0 ? wideSubkey : nullptr;

  // The parse result is 1292 bytes; it is taken from paged pool and freed before return.
  auto* parsed = static_cast<IniParsedLine*>(ExAllocatePoolWithTag(PagedPool, sizeof(IniParsedLine), kTagIniBuffer));
  if (parsed == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (;;) {
    const LONG length = ReadLine();
    if (length < 0) break;
    if (m_Line[0] == '[') {
      // A header ends this block and stays in m_Line for the next search.
      m_CurrentLineLength = length;
      break;
    }
    if (!NT_SUCCESS(ParseIniLine(m_Line, static_cast<ULONG>(length), IniLineKind::Value, parsed))) {
      // A blank, comment or malformed line ends this header's import; the search for the
      // next header of the section starts at the line after it.
      m_CurrentLineLength = ReadLine();
      break;
    }
    // The write's result is not checked; a value that cannot be stored does not stop the import.
    AccessSettingsKey(m_DeviceObject, kSettingsWrite, subkeyName, parsed->Key, parsed->Type, parsed->Data,
                      parsed->DataLength);
  }
  ExFreePool(parsed);
  return STATUS_SUCCESS;
}

// Reports success whatever the blocks held, so the caller records the version even when no block
// was found.
NTSTATUS CIniFile::ImportAll() {
  PAGED_CODE();
  while (NT_SUCCESS(ImportSection())) {}
  Close();
  return STATUS_SUCCESS;
}

// Builds a temporary reader, compares the file's version with the stored IniVersion, and imports
// only when the file's is greater. readerCreated becomes TRUE once the memory exists, even if Init
// fails later. With stored 3 and file 5, the import runs and 5 is written. With stored 5 and file
// 5, nothing happens and the status stays success.
NTSTATUS ImportIniSettings(PDEVICE_OBJECT deviceObject, BOOLEAN* readerCreated) {
  PAGED_CODE();
  if (readerCreated != nullptr) *readerCreated = FALSE;
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CIniFile), kTagIniFile);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (readerCreated != nullptr) *readerCreated = TRUE;
  RtlZeroMemory(memory, sizeof(CIniFile));
  auto* ini = new (memory) CIniFile(deviceObject);

  NTSTATUS status = ini->Init();
  if (NT_SUCCESS(status)) {
    const ULONG version = ini->GetVersion();
    ULONG stored = 0;
    // A missing value leaves stored at 0, so any file version above 0 imports, and a version of 0
    // never does.
    AccessSettingsValue(deviceObject, kSettingsRead, &stored, sizeof(stored), kIniVersionValue);
    if (stored < version) {
      status = ini->OpenModule();
      if (NT_SUCCESS(status)) status = ini->ImportAll();
      if (NT_SUCCESS(status)) {
        ULONG newVersion = version;
        AccessSettingsValue(deviceObject, kSettingsWrite, &newVersion, sizeof(newVersion), kIniVersionValue);
      }
    }
  }
  if (!NT_SUCCESS(status)) CoreTrace(TRACE_LEVEL_INFORMATION, "ImportIniSettings: no import, 0x%08X", status);
  // Placement new needs this explicit destructor call before the memory is freed.
  ini->~CIniFile();
  ExFreePool(memory);
  return status;
}
