// The reference-counted base of every driver object.
#include <stdunk.h>

constexpr ULONG kDefaultObjectTag = 'jbOC';  // "CObj"

// Without an outer unknown, delegation goes to the object's own m_self, so delegating calls reach
// the non-delegating ones.
CUnknown::CUnknown(PUNKNOWN outerUnknown) : m_pUnknownOuter(outerUnknown ? outerUnknown : &m_self) {}

CUnknown::~CUnknown() = default;

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown)) {
    *object = &m_self;
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

// Once this returns 0 the object has been deleted, and the caller must not touch it again.
ULONG CUnknown::NonDelegatingRelease() {
  LONG count = InterlockedDecrement(&m_lRefCount);
  if (count == 0) {
    m_lRefCount = 1;  // guards against a release from inside the destructor
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count);
}

// Returns null on failure instead of throwing, so callers such as CRegistryKey::Wrap must test the
// result. A block that is returned is zero-filled.
void* CUnknown::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
  void* block = ExAllocatePoolWithTag(poolType, size, tag);
  if (block) std::memset(block, 0, size);
  return block;
}

void* CUnknown::operator new(size_t size, POOL_TYPE poolType) noexcept {
  return operator new(size, poolType, kDefaultObjectTag);
}

void CUnknown::operator delete(void* block) noexcept {
  if (block) ExFreePool(block);
}

// The placement forms pair with the placement new overloads and just free the block.
void CUnknown::operator delete(void* block, POOL_TYPE, ULONG) noexcept { operator delete(block); }
void CUnknown::operator delete(void* block, POOL_TYPE) noexcept { operator delete(block); }
