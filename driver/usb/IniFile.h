// CIniFile: reads the driver's INI file under \SystemRoot\ and imports the device's sections
// into "Settings". Used once at start-up, at PASSIVE_LEVEL, by one thread.
#pragma once

#include <portcls.h>

#include "usb/IniLineParser.h"

class CIniFile {
 public:
  explicit CIniFile(PDEVICE_OBJECT deviceObject);
  ~CIniFile();

  NTSTATUS Init();
  ULONG GetVersion();
  NTSTATUS OpenModule();
  NTSTATUS ImportAll();

 private:
  static constexpr ULONG kSectionNameChars = 50;
  static constexpr ULONG kHardwareIdChars = 100;
  static constexpr ULONG kPathChars = 50;

  NTSTATUS Open();
  void Close();
  LONG ReadLine();
  NTSTATUS FindSection(const char* name);
  NTSTATUS FindModuleSection();
  NTSTATUS FindSectionWithSubkey(LONG currentLength, char* subkey, ULONG subkeyChars);
  NTSTATUS ImportSection();
  bool LineStartsWith(LONG length, const char* text, ULONG textLength, bool ignoreCase) const;
  bool MatchModuleEntry(LONG length);

  HANDLE m_File = nullptr;
  IO_STATUS_BLOCK m_IoStatus = {};
  UCHAR* m_Line = nullptr;
  char m_SectionName[kSectionNameChars] = {};
  char m_HardwareId[kHardwareIdChars] = {};
  ULONG m_Offset = 0;
  LONG m_Limit = 0x7FFFFFFF;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
  WCHAR m_Path[kPathChars] = {};
  LONG m_CurrentLineLength = -1;  // the line the next section search starts at
};

// The import rule of start-up: imports the device's sections when the file's version is newer
// than "IniVersion" and records the new version only when the import ran.
NTSTATUS ImportIniSettings(PDEVICE_OBJECT deviceObject, BOOLEAN* readerCreated = nullptr);
