// Base types of the kernel API, with the x64 (LLP64) widths on an LP64 host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// These macros expand to nothing or to GCC/Clang attributes, so driver declarations written for
// the kernel compiler build unchanged on this host.
#define VOID void
#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define FASTCALL
#define STDMETHODCALLTYPE
#define DECLSPEC_NOTHROW
// DECLSPEC_NOINLINE and FORCEINLINE use the __attribute__ syntax, so this header needs a compiler
// that accepts it.
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define FORCEINLINE inline __attribute__((always_inline))
#define EXTERN_C extern "C"
#define IN
#define OUT
#define OPTIONAL
#define CONST const
// The void cast marks the parameter as used, which silences unused-parameter warnings without
// generating any code.
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// Annotations the driver sources carry; they describe contracts the layer checks at run time.
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _In_reads_(n)
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
#define _Out_writes_bytes_to_(n, m)
#define _Inout_updates_bytes_(n)
#define _Printf_format_string_
#define _Must_inspect_result_
#define _Success_(x)
#define _Use_decl_annotations_
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _IRQL_requires_min_(x)
#define _IRQL_raises_(x)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(k, v)
#define _IRQL_restores_global_(k, v)
#define _IRQL_always_function_min_(x)
#define _Requires_lock_held_(x)
#define _Requires_lock_not_held_(x)
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
#define _Function_class_(x)
#define _Dispatch_type_(x)
#define _When_(c, a)
#define _At_(t, a)
#define _Analysis_assume_(x)

// ULONG and LONG are built on uint32_t and int32_t rather than long, which is 64 bits on an LP64
// host. Using long here would change the size and layout of every structure that contains them.
typedef uint8_t UCHAR, *PUCHAR, BYTE, *PBYTE;
typedef char CHAR, *PCHAR, *PSTR, *LPSTR;
typedef const char *PCSTR, *LPCSTR, *PCCHAR;
typedef int8_t CCHAR;
typedef uint16_t USHORT, *PUSHORT, WORD, *PWORD;
typedef int16_t SHORT, *PSHORT, CSHORT;
typedef uint32_t ULONG, *PULONG, DWORD, *PDWORD, UINT32, ULONG32, DWORD32;
typedef int32_t LONG, *PLONG, INT32, LONG32;
typedef int INT, *PINT;
typedef unsigned int UINT, *PUINT;
typedef uint64_t ULONGLONG, *PULONGLONG, ULONG64, *PULONG64, UINT64, DWORD64, QWORD;
typedef int64_t LONGLONG, *PLONGLONG, LONG64, *PLONG64, INT64;
// ULONG_PTR, SIZE_T and their kin are 64 bits wide, so casting a pointer through them for
// arithmetic never truncates it.
typedef uint64_t ULONG_PTR, *PULONG_PTR, SIZE_T, *PSIZE_T, UINT_PTR, DWORD_PTR;
typedef int64_t LONG_PTR, *PLONG_PTR, SSIZE_T, INT_PTR;
typedef float FLOAT, *PFLOAT;
typedef double DOUBLE;
typedef void *PVOID, *LPVOID;
typedef const void *PCVOID, *LPCVOID;
typedef void *HANDLE, **PHANDLE;
// BOOLEAN is one byte while BOOL is four, so the two cannot be swapped in a structure field or
// passed through each other's pointer types.
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef int32_t BOOL, *PBOOL;
typedef int32_t NTSTATUS, *PNTSTATUS;
// WCHAR is char16_t, so wide literals must carry the u prefix. An L literal is wchar_t, which the
// static_assert below does not cover.
typedef char16_t WCHAR, *PWCHAR, *PWSTR, *LPWSTR, *PWCH;
typedef const char16_t *PCWSTR, *LPCWSTR, *PCWCH;
typedef ULONG ACCESS_MASK, *PACCESS_MASK;
typedef ULONG_PTR KAFFINITY;
typedef ULONG LCID;
typedef ULONG COLORREF;
typedef LONG HRESULT;

// The build stops here if the host's widths differ, because every structure below depends on them.
// For example, UNICODE_STRING is only 16 bytes with 4-byte ULONG and 8-byte pointers.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG and LONG are 32-bit");
static_assert(sizeof(PVOID) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8, "x64 pointers");
static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 unit");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF
#define MAXUSHORT 0xFFFF
#define MAXUCHAR 0xFF
#define MAXULONG_PTR (~(ULONG_PTR)0)

// NT_SUCCESS accepts any non-negative status, including informational ones. The other three read
// only the top two severity bits: 0x80000005 shifts down to 2, so NT_WARNING is true, and because
// it is negative as a LONG, NT_SUCCESS is false.
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#define NT_INFORMATION(status) ((((ULONG)(status)) >> 30) == 1)
#define NT_WARNING(status) ((((ULONG)(status)) >> 30) == 2)
#define NT_ERROR(status) ((((ULONG)(status)) >> 30) == 3)

// FIELD_OFFSET is offsetof narrowed to LONG, so offsets above MAXLONG would not fit.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)nullptr)->field))
// The count is total size divided by element size, so it only means anything for a true array.
// Given a pointer, it yields sizeof(pointer) / sizeof(element) instead.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
// CONTAINING_RECORD steps back from a member's address by that member's offset to reach the
// enclosing object, such as the owner of an embedded LIST_ENTRY.
#define CONTAINING_RECORD(address, type, field) ((type*)((PCHAR)(address)-offsetof(type, field)))

// The first argument becomes the low byte and the second the high byte: MAKEWORD(0x34, 0x12) is
// 0x1234. MAKELONG does the same with 16-bit halves.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w)&0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))
// Red lands in bits 0-7, green in 8-15 and blue in 16-23, so RGB(1, 2, 3) is 0x030201.
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))

// The anonymous struct and u overlay the same eight bytes as QuadPart. Because LowPart comes
// first, it holds the low 32 bits on a little-endian host. HighPart is signed here and unsigned in
// ULARGE_INTEGER.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID *LPCGUID, *PCGUID;
typedef GUID IID, CLSID;
typedef GUID *PIID, *PCLSID;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
// The fields add up to exactly 16 bytes with no padding. IsEqualGUID relies on this, because it
// compares raw bytes.
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

// Defines a GUID with the given value; usable in constant initialisers of tables.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#define DEFINE_GUIDSTRUCT(g, n) struct n
#define STATICGUIDOF(guid) guid

// Equality is a byte-for-byte memcmp over all 16 bytes, so GUIDs that differ in any single byte
// are unequal. The == and != operators route through it.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
#define IsEqualGUIDAligned(a, b) IsEqualGUID(a, b)
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);

// Length and MaximumLength count bytes, not characters, as RTL_CONSTANT_STRING shows.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
// The two USHORTs take 4 bytes, then 4 bytes of padding align Buffer to 8, giving 16 in total.
static_assert(sizeof(UNICODE_STRING) == 16, "UNICODE_STRING is 16 bytes");

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING;
typedef const STRING* PCANSI_STRING;

// For a literal array, Length excludes the terminator and MaximumLength includes it. u"abc" is 8
// bytes, giving Length 6 and MaximumLength 8.
#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWCH)(s) }
#define DECLARE_CONST_UNICODE_STRING(name, s) const UNICODE_STRING name = RTL_CONSTANT_STRING(s)

// The list is circular and doubly linked around a head that acts as a sentinel. Entries embed a
// LIST_ENTRY and are recovered with CONTAINING_RECORD.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// A head must pass through this before any other list call, because every operation assumes
// head->Flink and head->Blink are valid; when the list is empty, both point to the head itself.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Joins the entry's two neighbours to each other and leaves the entry's own pointers untouched. It
// returns TRUE when the list is now empty, because only then are both neighbours the head.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
// On an empty list, Flink is the head itself, so this returns the head and leaves the list as it
// was. Check IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
// Tail insertion places the entry just before the head. Paired with RemoveHeadList it gives FIFO
// order, while InsertHeadList with RemoveHeadList gives LIFO order.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

// KIRQL is a single byte, and the levels are ordered numerically, so tests such as irql <=
// DISPATCH_LEVEL compare them directly.
typedef UCHAR KIRQL, *PKIRQL;
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef LONG KPRIORITY;
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

// Both macros mask with alignment - 1, so the alignment must be a power of two. ALIGN_UP_BY(13, 8)
// gives (13 + 7) & ~7 = 16, ALIGN_DOWN_BY(13, 8) gives 8, and an already aligned value stays as it
// is.
#define ALIGN_UP_BY(length, alignment) (((ULONG_PTR)(length) + (alignment)-1) & ~((ULONG_PTR)(alignment)-1))
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment)-1))
