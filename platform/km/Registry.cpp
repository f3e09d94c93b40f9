// The in-memory registry (keys, values, access rights) and the read-only \SystemRoot\ store.
#include <map>
#include <memory>

#include <testing/registry.h>

#include "Sched.h"

namespace platform::detail {
namespace {

// A registry key; the names of values and subkeys match case-insensitively but keep their original
// case.
struct Key {
  std::u16string name;
  // Each value keeps its name as written next to its data.
  std::map<std::u16string, std::pair<std::u16string, platform::RegistryValue>> values;  // lower-case name ->
  // Children own their subkeys; deleting a key only sets deleted, so the object stays in place.
  std::map<std::u16string, std::unique_ptr<Key>> children;                              // lower-case name ->
  Key* parent = nullptr;
  // A deleted key is skipped by lookups but is still reached through handles opened before.
  bool deleted = false;
};

// The object behind a key handle: the key and the access granted at open, which later calls check.
struct OpenKey {
  Key* key;
  ACCESS_MASK access;
};

// Holds a copy of the file made at open, so later changes to the store do not show through an open
// handle.
struct OpenFile {
  std::vector<uint8_t> contents;
};

struct RegistryState {
  std::unique_ptr<Key> root = std::make_unique<Key>();
  std::map<std::u16string, std::vector<uint8_t>> files;  // lower-case name ->
  // When set, ResetRegistry keeps the key tree; files are cleared either way.
  bool keep = false;
};
std::recursive_mutex gRegistryMutex;
RegistryState gRegistry;

// Splits on backslashes and skips empty parts, so "\A\\B\" gives A and B, and an empty path gives
// nothing.
std::vector<std::u16string> Split(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// A deleted child counts as absent; with create set, a fresh empty key takes its name. created is
// written only when a key is made.
Key* Child(Key* key, const std::u16string& name, bool create, bool* created = nullptr) {
  auto lower = Lower(name);
  auto it = key->children.find(lower);
  if (it != key->children.end() && !it->second->deleted) return it->second.get();
  if (!create) return nullptr;
  auto child = std::make_unique<Key>();
  child->name = name;
  child->parent = key;
  Key* raw = child.get();
  key->children[lower] = std::move(child);
  if (created) *created = true;
  return raw;
}

// With create set, every missing step is made; otherwise the first missing step yields null. An
// empty path yields from itself, so an empty name opens the base key.
Key* Walk(Key* from, const std::u16string& path, bool create) {
  Key* key = from;
  for (auto& part : Split(path)) {
    key = Child(key, part, create);
    if (!key) return nullptr;
  }
  return key;
}

// The path is relative to RootDirectory when one is given, else to the root; a RootDirectory that
// is not a key handle fails.
bool ResolveAttributes(POBJECT_ATTRIBUTES attributes, Key** base, std::u16string* path) {
  *base = gRegistry.root.get();
  if (attributes->RootDirectory) {
    void* object;
    ObjectKind kind;
    if (!LookupHandle(nullptr, attributes->RootDirectory, &object, &kind) || kind != ObjectKind::Key) return false;
    *base = static_cast<OpenKey*>(object)->key;
  }
  *path = FromUnicodeString(attributes->ObjectName);
  return true;
}

// The open record is tracked with a deleter that frees it, then placed behind a handle.
HANDLE OpenHandle(Key* key, ACCESS_MASK access) {
  auto* open = new OpenKey{key, access};
  TrackObject(open, ObjectKind::Key, [open] { delete open; });
  return InsertHandle(nullptr, open, ObjectKind::Key, access);
}

OpenKey* KeyOf(HANDLE handle) {
  void* object;
  ObjectKind kind;
  if (!LookupHandle(nullptr, handle, &object, &kind) || kind != ObjectKind::Key) return nullptr;
  return static_cast<OpenKey*>(object);
}

// KEY_ALL_ACCESS includes KEY_SET_VALUE and passes; KEY_READ alone does not.
bool CanWrite(ACCESS_MASK access) { return (access & (KEY_SET_VALUE | GENERIC_WRITE | GENERIC_ALL)) != 0; }

void ResetRegistry() {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  if (!gRegistry.keep) gRegistry.root = std::make_unique<Key>();
  gRegistry.files.clear();
}

void CheckRegistry(std::vector<std::string>&) {}

const bool gRegistered = RegisterModule({"registry", ResetRegistry, CheckRegistry});

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

// An injected failure comes before the lock and any lookup, leaving the tree as it was.
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG disposition) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
  *keyHandle = nullptr;
  if (ShouldFail(platform::Fault::Registry)) return STATUS_INSUFFICIENT_RESOURCES;
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  Key* base;
  std::u16string path;
  if (!ResolveAttributes(objectAttributes, &base, &path)) return STATUS_INVALID_HANDLE;
  auto parts = Split(path);
  if (parts.empty()) return STATUS_OBJECT_NAME_INVALID;
  // Only the last component is created; a missing parent is an error.
  Key* parent = base;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    parent = Child(parent, parts[i], false);
    if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  bool created = false;
  Key* key = Child(parent, parts.back(), true, &created);
  // Reopening an existing key reports REG_OPENED_EXISTING_KEY and hands back a new handle to the
  // same key.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *keyHandle = OpenHandle(key, desiredAccess);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
  *keyHandle = nullptr;
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  Key* base;
  std::u16string path;
  if (!ResolveAttributes(objectAttributes, &base, &path)) return STATUS_INVALID_HANDLE;
  Key* key = Walk(base, path, false);
  // A missing or deleted part anywhere in the path gives STATUS_OBJECT_NAME_NOT_FOUND.
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  *keyHandle = OpenHandle(key, desiredAccess);
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG dataSize) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  OpenKey* open = KeyOf(keyHandle);
  if (!open) return STATUS_INVALID_HANDLE;
  // Checks run in order: handle, then write access, then a deleted key, then data; the first
  // failure is returned.
  if (!CanWrite(open->access)) return STATUS_ACCESS_DENIED;
  if (open->key->deleted) return STATUS_DELETE_PENDING;
  if (dataSize && !data) return STATUS_INVALID_PARAMETER;
  std::u16string name = FromUnicodeString(valueName);
  platform::RegistryValue value{
      type, std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + dataSize)};
  // Setting an existing name, in any case, replaces both the value and its stored spelling.
  open->key->values[Lower(name)] = {name, std::move(value)};
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS informationClass,
                         PVOID information, ULONG length, PULONG resultLength) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  OpenKey* open = KeyOf(keyHandle);
  if (!open) return STATUS_INVALID_HANDLE;
  // Only KeyValuePartialInformation is answered.
  if (informationClass != KeyValuePartialInformation) return STATUS_INVALID_INFO_CLASS;
  auto it = open->key->values.find(Lower(FromUnicodeString(valueName)));
  if (it == open->key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const platform::RegistryValue& value = it->second.second;
  // For this struct the header before the data is 12 bytes, so a 4-byte value needs 16: length 16
  // succeeds, 12 fills the header and returns STATUS_BUFFER_OVERFLOW, and 8 returns
  // STATUS_BUFFER_TOO_SMALL with nothing written. resultLength is set in all three cases.
  const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  ULONG needed = header + static_cast<ULONG>(value.data.size());
  if (resultLength) *resultLength = needed;
  if (length < header) return STATUS_BUFFER_TOO_SMALL;
  auto* partial = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(information);
  partial->TitleIndex = 0;
  partial->Type = value.type;
  partial->DataLength = static_cast<ULONG>(value.data.size());
  if (length < needed) return STATUS_BUFFER_OVERFLOW;
  if (!value.data.empty()) std::memcpy(partial->Data, value.data.data(), value.data.size());
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  OpenKey* open = KeyOf(keyHandle);
  if (!open) return STATUS_INVALID_HANDLE;
  if (!CanWrite(open->access)) return STATUS_ACCESS_DENIED;
  // Value names match case-insensitively; an absent name gives STATUS_OBJECT_NAME_NOT_FOUND.
  return open->key->values.erase(Lower(FromUnicodeString(valueName))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwDeleteKey(HANDLE keyHandle) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  OpenKey* open = KeyOf(keyHandle);
  if (!open) return STATUS_INVALID_HANDLE;
  // Subkeys are not checked; they become unreachable by path because lookups stop at the deleted
  // key.
  if (!(open->access & DELETE) && open->access != KEY_ALL_ACCESS) return STATUS_ACCESS_DENIED;
  open->key->deleted = true;
  return STATUS_SUCCESS;
}

// Nothing is written anywhere, so flushing only validates the handle.
NTSTATUS ZwFlushKey(HANDLE keyHandle) { return KeyOf(keyHandle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

// ---------------------------------------------------------------------------------------------
// \SystemRoot\ files
NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG createDisposition, ULONG,
                      PVOID, ULONG) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateFile");
  *fileHandle = nullptr;
  static const std::u16string kPrefix = u"\\systemroot\\";
  std::u16string path = Lower(FromUnicodeString(objectAttributes->ObjectName));
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  if (createDisposition != FILE_OPEN || path.compare(0, kPrefix.size(), kPrefix) != 0) {
    return STATUS_ACCESS_DENIED;  // the store is read-only and holds only \SystemRoot\ files
  }
  auto it = gRegistry.files.find(path.substr(kPrefix.size()));
  if (it == gRegistry.files.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The handle gets its own copy of the contents.
  auto* file = new OpenFile{it->second};
  TrackObject(file, ObjectKind::File, [file] { delete file; });
  *fileHandle = InsertHandle(nullptr, file, ObjectKind::File, desiredAccess);
  if (ioStatusBlock) {
    ioStatusBlock->Status = STATUS_SUCCESS;
    ioStatusBlock->Information = FILE_OPENED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byteOffset, PULONG) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ZwReadFile");
  void* object;
  ObjectKind kind;
  if (!LookupHandle(nullptr, fileHandle, &object, &kind) || kind != ObjectKind::File) return STATUS_INVALID_HANDLE;
  auto* file = static_cast<OpenFile*>(object);
  // No file position is kept: without byteOffset every read starts at 0.
  ULONGLONG offset = byteOffset ? static_cast<ULONGLONG>(byteOffset->QuadPart) : 0;
  ioStatusBlock->Information = 0;
  // Reading at or past the end gives STATUS_END_OF_FILE with Information 0.
  if (offset >= file->contents.size()) {
    ioStatusBlock->Status = STATUS_END_OF_FILE;
    return STATUS_END_OF_FILE;
  }
  // Short reads are normal: with 10 bytes in the file, offset 8 and length 5 copy 2 bytes and
  // report 2.
  size_t count = std::min<size_t>(length, file->contents.size() - offset);
  std::memcpy(buffer, file->contents.data() + offset, count);
  ioStatusBlock->Status = STATUS_SUCCESS;
  ioStatusBlock->Information = count;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Seeding
namespace platform {

// Creates every missing key along the path, without access checks or fault injection.
void CreateRegistryKey(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  Walk(gRegistry.root.get(), path, true);
}

void SetRegistryValue(const std::u16string& keyPath, const std::u16string& name, ULONG type,
                      const std::vector<uint8_t>& data) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  // The key path is created as needed.
  Key* key = Walk(gRegistry.root.get(), keyPath, true);
  key->values[Lower(name)] = {name, RegistryValue{type, data}};
}

void SetRegistryDword(const std::u16string& keyPath, const std::u16string& name, ULONG value) {
  std::vector<uint8_t> data(4);
  // Stores the 4 bytes in host byte order.
  std::memcpy(data.data(), &value, 4);
  SetRegistryValue(keyPath, name, REG_DWORD, data);
}

void SetRegistryString(const std::u16string& keyPath, const std::u16string& name, const std::u16string& value) {
  // Includes the terminating NUL, so "ab" is stored as 6 bytes.
  std::vector<uint8_t> data((value.size() + 1) * sizeof(char16_t));
  std::memcpy(data.data(), value.c_str(), data.size());
  SetRegistryValue(keyPath, name, REG_SZ, data);
}

// Returns a copy, or nothing when the key, or any part of its path, is missing or deleted.
std::optional<RegistryValue> GetRegistryValue(const std::u16string& keyPath, const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  Key* key = Walk(gRegistry.root.get(), keyPath, false);
  if (!key) return std::nullopt;
  auto it = key->values.find(Lower(name));
  if (it == key->values.end()) return std::nullopt;
  return it->second.second;
}

bool RegistryKeyExists(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  return Walk(gRegistry.root.get(), path, false) != nullptr;
}

// Marks only the named key deleted; its subkeys drop out with it because lookups stop there. A
// missing path is ignored.
void DeleteRegistryTree(const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  Key* key = Walk(gRegistry.root.get(), path, false);
  if (key) key->deleted = true;
}

void KeepRegistryAcrossReset(bool keep) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  gRegistry.keep = keep;
}

void AddSystemRootFile(const std::u16string& name, const std::vector<uint8_t>& contents) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  gRegistry.files[Lower(name)] = contents;
}

void RemoveSystemRootFile(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> guard(gRegistryMutex);
  gRegistry.files.erase(Lower(name));
}

}  // namespace platform
