// Seeding and reading the in-memory registry and the \SystemRoot\ file store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../wdm.h"

namespace platform {

struct RegistryValue {
  ULONG type;
  std::vector<uint8_t> data;
};

// Paths are full ("\Registry\Machine\..."), compared without case; keys on the way are created.
void CreateRegistryKey(const std::u16string& path);
void SetRegistryValue(const std::u16string& keyPath, const std::u16string& name, ULONG type,
                      const std::vector<uint8_t>& data);
void SetRegistryDword(const std::u16string& keyPath, const std::u16string& name, ULONG value);
void SetRegistryString(const std::u16string& keyPath, const std::u16string& name, const std::u16string& value);
std::optional<RegistryValue> GetRegistryValue(const std::u16string& keyPath, const std::u16string& name);
bool RegistryKeyExists(const std::u16string& path);
void DeleteRegistryTree(const std::u16string& path);
// Keeps the registry across ResetState, as a machine keeps it across a driver restart.
void KeepRegistryAcrossReset(bool keep);

// Files the driver may open as "\SystemRoot\<name>".
void AddSystemRootFile(const std::u16string& name, const std::vector<uint8_t>& contents);
void RemoveSystemRootFile(const std::u16string& name);

}  // namespace platform
