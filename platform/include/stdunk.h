// CUnknown: the reference-counted base of every driver object. Objects come from tagged pool
// (new(poolType, tag) CFoo(outer)) and free themselves when the last reference goes.
#pragma once

#include <new>

#include "punknown.h"

class CUnknown : public INonDelegatingUnknown {
 public:
  explicit CUnknown(PUNKNOWN outerUnknown);
  virtual ~CUnknown();

  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }
  LONG GetReferenceCount() const { return m_lRefCount; }

  static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
  static void* operator new(size_t size, POOL_TYPE poolType) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, POOL_TYPE, ULONG) noexcept;
  static void operator delete(void* block, POOL_TYPE) noexcept;

 protected:
  volatile LONG m_lRefCount = 0;
  PUNKNOWN m_pUnknownOuter;

 private:
  // Stands in for the outer unknown when the object is not aggregated.
  struct SelfUnknown final : IUnknown {
    CUnknown* owner;
    explicit SelfUnknown(CUnknown* o) : owner(o) {}
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
      return owner->NonDelegatingQueryInterface(iid, object);
    }
    ULONG AddRef() override { return owner->NonDelegatingAddRef(); }
    ULONG Release() override { return owner->NonDelegatingRelease(); }
  };
  SelfUnknown m_self{this};
};

// Declares the delegating unknown of a class derived from CUnknown and its interfaces.
#define DECLARE_STD_UNKNOWN()                                               \
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override; \
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {             \
    return GetOuterUnknown()->QueryInterface(iid, object);                  \
  }                                                                         \
  ULONG AddRef() override { return GetOuterUnknown()->AddRef(); }           \
  ULONG Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
  Class(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}

#define IMP_DECLARE_STD_UNKNOWN DECLARE_STD_UNKNOWN
