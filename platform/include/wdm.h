// Kernel-mode API of the driver: IRQL, run-time library, interlocked operations, objects,
// pool, synchronisation, scheduling, I/O, registry, files, callbacks, Plug and Play, power.
#pragma once

#include <exception>

#include "ntdef.h"
#include "ntstatus.h"

// ---------------------------------------------------------------------------------------------
// IRQL
NTKERNELAPI KIRQL KeGetCurrentIrql();
// oldIrql receives the level in effect before the raise; pass it to KeLowerIrql to return there.
NTKERNELAPI void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
NTKERNELAPI void KeLowerIrql(KIRQL newIrql);
// Returns the previous IRQL, to be handed later to KeLowerIrql.
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel();

// Asserts that pageable code runs at APC_LEVEL or below with no spin lock held.
void KorvelPagedCodeCheck(const char* function);
// __func__ passes the enclosing function's name to the check, so a failure names the routine that
// ran at too high a level.
#define PAGED_CODE() KorvelPagedCodeCheck(__func__)
// Expands to nothing, so it adds no check at all.
#define PAGED_CODE_LOCKED()
void KorvelAssertFailed(const char* expression, const char* file, int line);
// No build setting removes the check: the expression is always evaluated, so it must not carry
// side effects the driver depends on. #e gives the failing text to the report.
#define NT_ASSERT(e) ((e) ? (void)0 : KorvelAssertFailed(#e, __FILE__, __LINE__))
#define ASSERT(e) NT_ASSERT(e)

// ---------------------------------------------------------------------------------------------
// Run-time library
#define NTDDI_WINXP 0x05010000
// Versions compare as plain integers, so a later release always has the larger value.
#define NTDDI_WS03 0x05020000
#define NTDDI_VISTA 0x06000000
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN8 0x06020000
#define NTDDI_WIN10 0x0A000000
NTSYSAPI BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);

// Standard semantics: the string points at source without copying, and Length excludes the
// terminator. L"abc" gives Length 6 and MaximumLength 8.
NTSYSAPI void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
NTSYSAPI void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
NTSYSAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
NTSYSAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
// Copies at most destination's MaximumLength bytes, so a long source is cut short.
NTSYSAPI void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSYSAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSYSAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSYSAPI void RtlFreeUnicodeString(PUNICODE_STRING string);
NTSYSAPI void RtlFreeAnsiString(PANSI_STRING string);
// With allocateDestination TRUE the routine supplies the buffer; release it with
// RtlFreeUnicodeString or RtlFreeAnsiString to match.
NTSYSAPI NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                         BOOLEAN allocateDestination);
NTSYSAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                               BOOLEAN allocateDestination);
NTSYSAPI NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source,
                                               BOOLEAN allocateDestination);
NTSYSAPI NTSTATUS RtlGUIDFromString(PCUNICODE_STRING string, GUID* guid);
// The output string is allocated by the routine and is released with RtlFreeUnicodeString.
NTSYSAPI NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING string);
NTSYSAPI WCHAR RtlUpcaseUnicodeChar(WCHAR c);
NTSYSAPI NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
NTSYSAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);

// These macros use std::memset, std::memcpy and related calls directly. RtlCopyMemory needs
// non-overlapping ranges; RtlMoveMemory handles overlap.
#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
#define RtlSecureZeroMemory(d, n) std::memset((d), 0, (n))
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)
// Returns the count of matching leading bytes, so the ranges are equal only when the result equals
// length.
NTSYSAPI SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);

// ---------------------------------------------------------------------------------------------
// Interlocked operations: full barriers; increment and decrement return the new value,
// exchanges return the old one.
inline LONG InterlockedIncrement(volatile LONG* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
// add_fetch and sub_fetch return the value after the change: a counter at 1 decremented returns 0.
inline LONG InterlockedDecrement(volatile LONG* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Starting from 5, InterlockedExchangeAdd(…, 3) returns 5 while InterlockedAdd(…, 3) returns 8;
// both leave 8.
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(volatile LONG* target, LONG value) {
  return __atomic_add_fetch(target, value, __ATOMIC_SEQ_CST);
}
// fetch_or and fetch_and return the value before the change, so a caller can test whether a bit
// was already set. Old 0x1 OR 0x2 returns 0x1 and leaves 0x3.
inline LONG InterlockedOr(volatile LONG* target, LONG value) {
  return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(volatile LONG* target, LONG value) {
  return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  // On failure __atomic_compare_exchange_n writes the current value into comparand, and on success
  // comparand already equals it, so the return is always the prior value. Target 4 with comparand
  // 4 and exchange 9 gives 9 and returns 4; comparand 5 leaves 4 and returns 4.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG64 InterlockedIncrement64(volatile LONG64* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(volatile LONG64* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* target, LONG64 value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(volatile LONG64* target, LONG64 exchange, LONG64 comparand) {
  // Same scheme in 64 bits: success is exactly when the returned value equals the comparand passed
  // in.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
  // Same as the 32-bit form. A pointer can be published once by swapping from null and checking
  // that null came back.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Both expand to a full sequentially consistent fence.
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
// Acquire and release orderings only: pair a WriteRelease of a flag with a ReadAcquire of it so
// data written before the flag is seen after it.
#define ReadAcquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define WriteRelease(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)

// Structured exception handling: the layer never raises, so the guarded block runs and the
// handler never does.
// (The library's own __try is plain try; no exception is ever thrown into the handler.)
#ifndef __try
#define __try try
#endif
// The formatter reads __except as a keyword and would part it from its parameter.
// clang-format off
#define __except(filter) catch (...)
// clang-format on
#define EXCEPTION_EXECUTE_HANDLER 1
// The __except macro drops its filter argument, so a filter expression is never evaluated. Any
// handler body that asks for the code gets STATUS_UNSUCCESSFUL.
#define GetExceptionCode() STATUS_UNSUCCESSFUL

// ---------------------------------------------------------------------------------------------
// Objects and handles
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// Declared as pointers to pointers; callers pass the dereferenced value, such as
// *ExEventObjectType, as ObReferenceObjectByHandle's objectType.
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* IoFileObjectType;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
// Flags are combined with OR: OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE is 0x240.
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The do/while(0) wrapper makes the macro one statement after an if. p is expanded six times, so
// pass a plain address and not an expression with side effects. SecurityQualityOfService is always
// set to null.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = nullptr;      \
  } while (0)

#define DELETE 0x00010000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ 0x00020000L
#define STANDARD_RIGHTS_WRITE 0x00020000L
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
// Works out to 0x001F0003; THREAD_ALL_ACCESS below works out to 0x001FFFFF.
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

NTSYSAPI NTSTATUS ZwClose(HANDLE handle);
// By the usual contract, a successful call gives a referenced object that the caller releases with
// ObDereferenceObject once done.
NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                               KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
NTKERNELAPI LONG_PTR ObfReferenceObject(PVOID object);
NTKERNELAPI LONG_PTR ObfDereferenceObject(PVOID object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)

// ---------------------------------------------------------------------------------------------
// Pool
typedef enum _POOL_TYPE {
  // NonPagedPool and NonPagedPoolExecute share 0. The Nx types add the POOL_NX_ALLOCATION bit, so
  // NonPagedPoolNxCacheAligned is 512 | 4 = 516.
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;
#define POOL_NX_ALLOCATION 512

// A tag reads in memory order (lowest byte first), so the literal is written reversed:
// 'pmeT' is the tag "Temp".
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes);
NTKERNELAPI void ExFreePool(PVOID block);
// Free with the same tag the block was allocated with.
NTKERNELAPI void ExFreePoolWithTag(PVOID block, ULONG tag);

typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
typedef void (*PFREE_FUNCTION)(PVOID buffer);

// The list hands out entries of Size bytes, and Allocate and Free are the callers' routines for
// refilling and draining it. Initialise the list before the first allocation and delete it only
// after every entry has been returned.
typedef struct _NPAGED_LOOKASIDE_LIST {
  PVOID LayerList;  // the layer's record of this list's entries
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  ULONG Size;
  ULONG Tag;
  POOL_TYPE Type;
  ULONG Reserved[9];
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

NTKERNELAPI void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                                 PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                                 USHORT depth);
NTKERNELAPI void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
NTKERNELAPI PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
NTKERNELAPI void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry);

// ---------------------------------------------------------------------------------------------
// Processes, MDLs and mappings
typedef struct _KPROCESS {
  ULONG ProcessId;
  ULONG Is32Bit;
} KPROCESS, *PKPROCESS, *PRKPROCESS, EPROCESS, *PEPROCESS;
NTKERNELAPI PEPROCESS PsGetCurrentProcess();
NTKERNELAPI HANDLE PsGetCurrentProcessId();
NTKERNELAPI PEPROCESS IoGetCurrentProcess();
// Attaching runs the thread in another process's context (its user mappings) until detached.
typedef struct _KAPC_STATE {
  PEPROCESS Process;  // the context to return to
  ULONG Attached;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;
// Each attach must be undone by KeUnstackDetachProcess with the same apcState, which holds the
// context to return to.
NTKERNELAPI void KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE apcState);
NTKERNELAPI void KeUnstackDetachProcess(PRKAPC_STATE apcState);

// StartVa is the page-aligned base and ByteOffset the distance into that page, which
// MmGetMdlVirtualAddress adds back. A buffer at 0x…1234 has StartVa 0x…1000 and ByteOffset 0x234.
typedef struct _MDL {
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PEPROCESS Process;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
  PVOID LayerState;  // the layer's mapping record
} MDL, *PMDL;
// Flag bits in MdlFlags that record how the pages were described and whether a system mapping
// exists.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000
// PAGE_SIZE equals 1 << PAGE_SHIFT, 4096.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12

typedef struct _IRP* PIRP;
// Pair each call with IoFreeMdl, after any mapping made from the MDL has been removed.
NTKERNELAPI PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                               PIRP irp);
NTKERNELAPI void IoFreeMdl(PMDL mdl);
NTKERNELAPI void MmBuildMdlForNonPagedPool(PMDL mdl);
// priority may be OR-combined with MdlMappingNoWrite or MdlMappingNoExecute to restrict the
// mapping.
NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                               PVOID requestedAddress, ULONG bugCheckOnFailure, ULONG priority);
NTKERNELAPI void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl);
NTKERNELAPI PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)

// ---------------------------------------------------------------------------------------------
// Spin locks
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
static_assert(sizeof(KSPIN_LOCK) == 8, "KSPIN_LOCK is 8 bytes");

// The handle records the IRQL to restore and the lock, so it must stay alive from acquire to
// release.
typedef struct _KLOCK_QUEUE_HANDLE {
  struct {
    PVOID Next;
    PKSPIN_LOCK Lock;
  } LockQueue;
  KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

NTKERNELAPI void KeInitializeSpinLock(PKSPIN_LOCK lock);
NTKERNELAPI void KeAcquireSpinLockFunction(PKSPIN_LOCK lock, PKIRQL oldIrql);
// Raises to DISPATCH_LEVEL and stores the previous IRQL in oldIrql, which KeReleaseSpinLock
// restores.
#define KeAcquireSpinLock(lock, oldIrql) KeAcquireSpinLockFunction((lock), (oldIrql))
NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
NTKERNELAPI void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
// The AtDpcLevel and FromDpcLevel forms leave IRQL alone, so the caller must already run at
// DISPATCH_LEVEL.
NTKERNELAPI void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
NTKERNELAPI void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
NTKERNELAPI BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
NTKERNELAPI void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
NTKERNELAPI void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);
NTKERNELAPI void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
NTKERNELAPI void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle);

// ---------------------------------------------------------------------------------------------
// Dispatcher objects and waits
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Reserved[3];
  // A nonzero SignalState means signaled.
  LONG SignalState;
  PVOID LayerState[2];
} DISPATCHER_HEADER;

// By the usual semantics a notification event stays signaled and frees every waiter until cleared.
// A synchronization event frees one waiter and resets itself.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;
typedef enum _KWAIT_REASON {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive
} KWAIT_REASON;
// Waiting on more than THREAD_WAIT_OBJECTS objects needs a caller-supplied wait-block array with
// one block per object, up to MAXIMUM_WAIT_OBJECTS.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT {
  DISPATCHER_HEADER Header;
  PVOID OwnerThread;
  LONG RecursionCount;
  ULONG Level;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KWAIT_BLOCK {
  PVOID Reserved[6];
} KWAIT_BLOCK, *PKWAIT_BLOCK;

// A state of TRUE creates the event already signaled.
NTKERNELAPI void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the event's prior state. wait TRUE promises that a wait routine follows at once, without
// lowering IRQL.
NTKERNELAPI LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
NTKERNELAPI void KeClearEvent(PRKEVENT event);
// KeResetEvent returns the prior state; KeClearEvent returns nothing.
NTKERNELAPI LONG KeResetEvent(PRKEVENT event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT event);
NTKERNELAPI void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
NTKERNELAPI LONG KeReadStateMutex(PRKMUTEX mutex);
// In timeout, a negative value is relative and a positive one absolute, in 100-ns units, so
// -10,000,000 is one second. A null pointer waits without limit, and zero only tests the state.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                                           BOOLEAN alertable, PLARGE_INTEGER timeout);
NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE waitType, KWAIT_REASON waitReason,
                                              KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                              PKWAIT_BLOCK waitBlockArray);
// Mutex waits go through the same routine as event waits.
#define KeWaitForMutexObject KeWaitForSingleObject
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1
#define IO_SOUND_INCREMENT 8

// ---------------------------------------------------------------------------------------------
// Threads, DPCs, timers, time
typedef struct _KTHREAD {
  DISPATCHER_HEADER Header;
  PVOID LayerState;
} KTHREAD, *PKTHREAD, *PRKTHREAD, ETHREAD, *PETHREAD;

typedef void (*PKSTART_ROUTINE)(PVOID startContext);
typedef void KSTART_ROUTINE(PVOID startContext);

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// The returned handle is released with ZwClose. To wait for the thread, first turn the handle into
// an object with ObReferenceObjectByHandle and PsThreadType.
NTKERNELAPI NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                                          POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                                          PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine, PVOID startContext);
// Never returns; a system thread ends by calling it.
[[noreturn]] NTKERNELAPI NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
NTKERNELAPI PKTHREAD KeGetCurrentThread();
#define PsGetCurrentThread() ((PETHREAD)KeGetCurrentThread())
NTKERNELAPI KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
NTKERNELAPI KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

typedef struct _KDPC* PKDPC;
// systemArgument1 and systemArgument2 are the two values given to KeInsertQueueDpc.
typedef void (*PKDEFERRED_ROUTINE)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
typedef void KDEFERRED_ROUTINE(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);
typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  volatile USHORT Number;
  ULONG Queued;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID LayerState;
} KDPC, *PRKDPC;

NTKERNELAPI void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext);
// By the usual contract, FALSE means the DPC was already queued and the new arguments are not
// used.
NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Waits for queued DPCs to run, so call it before freeing memory a DPC may still touch.
NTKERNELAPI void KeFlushQueuedDpcs();

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULONGLONG DueTime;
  LONG Period;
  ULONG Inserted;
  PKDPC Dpc;
  PVOID LayerState;
} KTIMER, *PKTIMER, *PRKTIMER;

NTKERNELAPI void KeInitializeTimer(PKTIMER timer);
NTKERNELAPI void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
// dueTime follows the same sign convention as wait timeouts. periodMs repeats the timer every that
// many milliseconds, and 0 makes it fire once.
NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER timer);

// interval uses the same convention: -10,000 delays 1 ms.
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);
NTKERNELAPI void KeStallExecutionProcessor(ULONG microseconds);
NTKERNELAPI void KeQuerySystemTimeFunction(PLARGE_INTEGER currentTime);
#define KeQuerySystemTime(t) KeQuerySystemTimeFunction(t)
// Multiply the tick count by KeQueryTimeIncrement, in 100-ns units, to get elapsed time. An
// increment of 100,000 makes each tick 10 ms.
NTKERNELAPI void KeQueryTickCount(PLARGE_INTEGER tickCount);
NTKERNELAPI ULONG KeQueryTimeIncrement();
NTKERNELAPI ULONGLONG KeQueryInterruptTime();
// Seconds elapsed equal the counter difference divided by the frequency written through
// performanceFrequency.
NTKERNELAPI LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);
// desiredTime is in 100-ns units.
NTKERNELAPI ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution);

// ---------------------------------------------------------------------------------------------
// Power
typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking,
  PowerSystemSleeping1,
  PowerSystemSleeping2,
  PowerSystemSleeping3,
  PowerSystemHibernate,
  PowerSystemShutdown,
  // PowerSystemMaximum, 7, sizes DEVICE_CAPABILITIES::DeviceState.
  PowerSystemMaximum
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;
typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  // D0 is 1 and D3 is 4, so a larger value means a lower-power state.
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;
// Which member is valid depends on the POWER_STATE_TYPE sent with it, as in Parameters.Power.Type.
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;
typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE;
typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject
} POWER_ACTION;

typedef struct _DEVICE_CAPABILITIES {
  // The sender of IRP_MN_QUERY_CAPABILITIES sets Size and Version. The 23 named bits plus
  // Reserved's 9 fill exactly one ULONG.
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  ULONG NoDisplayInUI : 1;
  ULONG Reserved1 : 1;
  ULONG WakeFromInterrupt : 1;
  ULONG SecureDevice : 1;
  ULONG ChildOfVgaEnabledBridge : 1;
  ULONG DecodeIoOnBoot : 1;
  ULONG Reserved : 9;
  ULONG Address;
  ULONG UINumber;
  // Indexed by SYSTEM_POWER_STATE: DeviceState[PowerSystemWorking] is the deepest device state
  // allowed while the system runs.
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// ---------------------------------------------------------------------------------------------
// I/O manager
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0F
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1B
#define IRP_MJ_MAXIMUM_FUNCTION 0x1B

// Minor codes count only under their major code: IRP_MN_WAIT_WAKE shares 0 with
// IRP_MN_START_DEVICE but belongs to IRP_MJ_POWER.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_SOUND 0x0000001d
// Here FILE_DEVICE_USB equals FILE_DEVICE_UNKNOWN, 0x22.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_KS 0x0000002f
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) gives 0x220000 | 0x2000 =
// 0x00222000.
#define CTL_CODE(deviceType, function, method, access) \
  (((ULONG)(deviceType) << 16) | ((ULONG)(access) << 14) | ((ULONG)(function) << 2) | (ULONG)(method))
#define METHOD_FROM_CTL_CODE(code) ((ULONG)((code)&3))
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((ULONG)(code)&0xffff0000) >> 16)

typedef ULONG DEVICE_TYPE;

typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  // Information usually carries the byte count moved, or a pointer for requests that return one.
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef struct _FILE_OBJECT* PFILE_OBJECT;
typedef struct _IO_STACK_LOCATION* PIO_STACK_LOCATION;

typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
typedef void (*PDRIVER_UNLOAD)(PDRIVER_OBJECT driverObject);
typedef void DRIVER_UNLOAD(PDRIVER_OBJECT driverObject);
typedef void (*PDRIVER_CANCEL)(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef void DRIVER_CANCEL(PDEVICE_OBJECT deviceObject, PIRP irp);
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

typedef struct _DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PDRIVER_ADD_DEVICE AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PVOID DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;
  // A driver fills these slots before returning from its initialise routine; IRP_MJ codes index
  // the array directly.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  PVOID LayerState;
} DRIVER_OBJECT;

#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
// A function driver clears this flag at the end of AddDevice so the device accepts requests.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

typedef struct _DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  PDEVICE_OBJECT AttachedDevice;
  PIRP CurrentIrp;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;
  DEVICE_TYPE DeviceType;
  // Number of stack locations an IRP needs to pass through this device and all below it.
  CCHAR StackSize;
  PVOID LayerState;
} DEVICE_OBJECT;

typedef struct _FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID Vpb;
  PVOID FsContext;
  PVOID FsContext2;
  BOOLEAN DeleteAccess;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  ULONG Flags;
  UNICODE_STRING FileName;
  LARGE_INTEGER CurrentByteOffset;
  PFILE_OBJECT RelatedFileObject;
  PVOID LayerState;
} FILE_OBJECT;

typedef struct _INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  void (*InterfaceReference)(PVOID context);
  void (*InterfaceDereference)(PVOID context);
} INTERFACE, *PINTERFACE;
typedef void (*PINTERFACE_REFERENCE)(PVOID context);
typedef void (*PINTERFACE_DEREFERENCE)(PVOID context);
// 2 + 2 + 4 padding + three 8-byte pointers = 32.
static_assert(sizeof(INTERFACE) == 32, "INTERFACE is 32 bytes");

typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;

typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  // The union member in use is fixed by MajorFunction and MinorFunction.
  union {
    struct {
      PVOID SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      // With METHOD_NEITHER the input buffer's pointer arrives here and not in a system buffer.
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      const GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      PDEVICE_CAPABILITIES Capabilities;
    } DeviceCapabilities;
    struct {
      ULONG SystemContext;
      POWER_STATE_TYPE Type;
      POWER_STATE State;
      POWER_ACTION ShutdownType;
    } Power;
    struct {
      PCM_RESOURCE_LIST AllocatedResources;
      PCM_RESOURCE_LIST AllocatedResourcesTranslated;
    } StartDevice;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION;

// Bits of Control: pending-returned, plus the three conditions set by IoSetCompletionRoutine.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

typedef struct _IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;
  ULONG Flags;
  union {
    struct _IRP* MasterIrp;
    LONG IrpCount;
    // For METHOD_BUFFERED controls, SystemBuffer holds the shared input and output buffer.
    PVOID SystemBuffer;
  } AssociatedIrp;
  LIST_ENTRY ThreadListEntry;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  CHAR StackCount;
  CHAR CurrentLocation;
  BOOLEAN Cancel;
  KIRQL CancelIrql;
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  volatile PDRIVER_CANCEL CancelRoutine;
  PVOID UserBuffer;
  struct {
    struct {
      PVOID DriverContext[4];
      PETHREAD Thread;
      LIST_ENTRY ListEntry;
      PIO_STACK_LOCATION CurrentStackLocation;
      PFILE_OBJECT OriginalFileObject;
    } Overlay;
  } Tail;
  PVOID LayerState;  // the I/O manager's record of this request (origin, process, buffers)
} IRP;

// Stack locations run downward: the next driver's location sits one below the current one.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
// Moves up one location, so when IoCallDriver steps down one again, the lower driver sees the
// current parameters unchanged. No completion routine can then be set for this driver.
inline void IoSkipCurrentIrpStackLocation(PIRP irp) {
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Copies everything before CompletionRoutine: codes, Control, parameters, device and file
  // object. The caller's completion routine and context are not passed down, and clearing Control
  // keeps the pending and invoke bits from carrying over.
  std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}
// Marks the current location; the dispatch routine must then return STATUS_PENDING.
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                                   BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
  // Writes the next location and resets its Control. Call this after
  // IoCopyCurrentIrpStackLocationToNext, because the copy clears Control and would erase the
  // invoke bits, so the routine would never run.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  // The atomic exchange returns the routine that was set before. A caller that gets null back
  // knows another path already took the routine.
  return (PDRIVER_CANCEL)__atomic_exchange_n((PVOID*)&irp->CancelRoutine, (PVOID)routine, __ATOMIC_SEQ_CST);
}

NTKERNELAPI PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
NTKERNELAPI void IoFreeIrp(PIRP irp);
NTKERNELAPI void IoReuseIrp(PIRP irp, NTSTATUS status);
NTKERNELAPI NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
#define IoCallDriver(d, i) IofCallDriver((d), (i))
NTKERNELAPI void IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
#define IoCompleteRequest(i, b) IofCompleteRequest((i), (b))
NTKERNELAPI BOOLEAN IoCancelIrp(PIRP irp);
NTKERNELAPI void IoAcquireCancelSpinLock(PKIRQL irql);
NTKERNELAPI void IoReleaseCancelSpinLock(KIRQL irql);
// internalDeviceIoControl TRUE builds IRP_MJ_INTERNAL_DEVICE_CONTROL, as the IOCTL_INTERNAL_USB_*
// codes need. When IoCallDriver returns STATUS_PENDING, wait on event before reading
// ioStatusBlock.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                               ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                               BOOLEAN internalDeviceIoControl, PKEVENT event,
                                               PIO_STATUS_BLOCK ioStatusBlock);
NTKERNELAPI BOOLEAN IoIs32bitProcess(PIRP irp);

NTKERNELAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                                    DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                                    PDEVICE_OBJECT* deviceObject);
NTKERNELAPI void IoDeleteDevice(PDEVICE_OBJECT deviceObject);
// Returns the device that was top of the stack before attaching; IRPs are passed to that one.
NTKERNELAPI PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice);
NTKERNELAPI void IoDetachDevice(PDEVICE_OBJECT targetDevice);
// The returned device carries a reference that the caller drops with ObDereferenceObject.
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject);

typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef void (*PIO_WORKITEM_ROUTINE)(PDEVICE_OBJECT deviceObject, PVOID context);
typedef void IO_WORKITEM_ROUTINE(PDEVICE_OBJECT deviceObject, PVOID context);
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue } WORK_QUEUE_TYPE;
NTKERNELAPI PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
// The routine runs later on a system worker thread with the device and context given here. Free
// the item only after it has run.
NTKERNELAPI void IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE queueType,
                                 PVOID context);
NTKERNELAPI void IoFreeWorkItem(PIO_WORKITEM ioWorkItem);

// ---------------------------------------------------------------------------------------------
// Registry
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
// Works out to 0x20019, and KEY_WRITE to 0x20006.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS 0x000F003F
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
// Written through ZwCreateKey's disposition to tell a new key from an existing one.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

typedef enum _KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation,
  KeyValueFullInformation,
  KeyValuePartialInformation,
} KEY_VALUE_INFORMATION_CLASS;

// Data starts at 12, so reading a REG_DWORD needs 12 + 4 = 16 bytes.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "partial information data at 12");

NTSYSAPI NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              ULONG titleIndex, PUNICODE_STRING className, ULONG createOptions, PULONG disposition);
NTSYSAPI NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
NTSYSAPI NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                                ULONG dataSize);
NTSYSAPI NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                                  KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                                  ULONG length, PULONG resultLength);
NTSYSAPI NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);
NTSYSAPI NTSTATUS ZwDeleteKey(HANDLE keyHandle);
NTSYSAPI NTSTATUS ZwFlushKey(HANDLE keyHandle);

// Key types combine with OR, as in PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 5.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
// The handle returned in devInstRegKey is closed with ZwClose.
NTKERNELAPI NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType,
                                             ACCESS_MASK desiredAccess, PHANDLE devInstRegKey);

// ---------------------------------------------------------------------------------------------
// Files under \SystemRoot\ (read-only store)
#define FILE_READ_DATA 0x0001
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_OPENED 0x00000001

// The store is read-only, so open with GENERIC_READ and FILE_OPEN. FILE_SYNCHRONOUS_IO_NONALERT
// also needs SYNCHRONIZE in desiredAccess.
NTSYSAPI NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                               PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                               ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer,
                               ULONG eaLength);
// After the read, ioStatusBlock->Information gives the bytes read.
NTSYSAPI NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                             PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                             PULONG key);

// ---------------------------------------------------------------------------------------------
// Callback objects
typedef struct _CALLBACK_OBJECT* PCALLBACK_OBJECT;
typedef void (*PCALLBACK_FUNCTION)(PVOID callbackContext, PVOID argument1, PVOID argument2);
typedef void CALLBACK_FUNCTION(PVOID callbackContext, PVOID argument1, PVOID argument2);
// create TRUE makes the object if the name is new. allowMultipleCallbacks FALSE limits it to one
// registration.
NTKERNELAPI NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, POBJECT_ATTRIBUTES objectAttributes,
                                      BOOLEAN create, BOOLEAN allowMultipleCallbacks);
// The returned registration is what ExUnregisterCallback takes; each registered function gets its
// own context plus the two ExNotifyCallback arguments.
NTKERNELAPI PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction,
                                     PVOID callbackContext);
NTKERNELAPI void ExUnregisterCallback(PVOID callbackRegistration);
NTKERNELAPI void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2);

// ---------------------------------------------------------------------------------------------
// Plug and Play: device interfaces, device properties, power requests
NTKERNELAPI NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                               PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
NTKERNELAPI NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);

typedef enum _DEVICE_REGISTRY_PROPERTY {
  DevicePropertyDeviceDescription = 0x0,
  DevicePropertyHardwareID = 0x1,
  DevicePropertyCompatibleIDs = 0x2,
  DevicePropertyBootConfiguration = 0x3,
  DevicePropertyBootConfigurationTranslated = 0x4,
  DevicePropertyClassName = 0x5,
  DevicePropertyClassGuid = 0x6,
  DevicePropertyDriverKeyName = 0x7,
  DevicePropertyManufacturer = 0x8,
  DevicePropertyFriendlyName = 0x9,
  DevicePropertyLocationInformation = 0xa,
  DevicePropertyPhysicalDeviceObjectName = 0xb,
  DevicePropertyBusTypeGuid = 0xc,
  DevicePropertyLegacyBusType = 0xd,
  DevicePropertyBusNumber = 0xe,
  DevicePropertyEnumeratorName = 0xf,
  DevicePropertyAddress = 0x10,
  DevicePropertyUINumber = 0x11,
  DevicePropertyInstallState = 0x12,
  DevicePropertyRemovalPolicy = 0x13,
} DEVICE_REGISTRY_PROPERTY;
NTKERNELAPI NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty,
                                         ULONG bufferLength, PVOID propertyBuffer, PULONG resultLength);

#include "devpropdef.h"
#define LOCALE_NEUTRAL 0x0000
#define PLUGPLAY_PROPERTY_PERSISTENT 0x00000001
NTKERNELAPI NTSTATUS IoSetDevicePropertyData(PDEVICE_OBJECT pdo, const DEVPROPKEY* propertyKey, LCID lcid, ULONG flags,
                                             DEVPROPTYPE type, ULONG size, PVOID data);
NTKERNELAPI NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT pdo, const DEVPROPKEY* propertyKey, LCID lcid, ULONG flags,
                                             ULONG size, PVOID data, PULONG requiredSize, DEVPROPTYPE* type);

typedef void (*PREQUEST_POWER_COMPLETE)(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                        PVOID context, PIO_STATUS_BLOCK ioStatus);
typedef void REQUEST_POWER_COMPLETE(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                    PVOID context, PIO_STATUS_BLOCK ioStatus);
// completionFunction runs once the requested power IRP finishes, with the same minor code, state
// and context.
NTKERNELAPI NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                                       PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp);
// Tells the power manager the state the device has just entered; the previous state is returned.
NTKERNELAPI POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state);
// Lets the next power IRP start; call it for each power IRP before it is passed down or completed.
NTKERNELAPI void PoStartNextPowerIrp(PIRP irp);
NTKERNELAPI NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);

// ---------------------------------------------------------------------------------------------
// Debug output
NTSYSAPI ULONG DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
// Expands to nothing, so the argument, written in double parentheses, is never evaluated.
#define KdPrint(x) ((void)0)
