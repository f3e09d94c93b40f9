// CObjectList: a doubly linked list of object pointers with an interlocked count.
// No lock inside: the owner guards the list. The list never owns or touches its payloads.
// Runs at any IRQL up to DISPATCH_LEVEL (nodes come from non-paged pool).
#pragma once

#include "common/PoolTag.h"

struct ListNode {
  ListNode* Next;
  ListNode* Prev;
  PVOID Payload;
};

class CObjectList {
 public:
  void Init();
  ListNode* AddHead(PVOID payload);
  ListNode* AddTail(PVOID payload);
  BOOLEAN GetAt(LONG index, PVOID* payload) const;
  ULONG GetCount() const;
  // Inline: the stream engine walks its lists on every URB.
  BOOLEAN IsEmpty() const { return Count == 0; }
  ListNode* GetHeadPosition() const { return Head; }
  BOOLEAN GetNext(ListNode** position, PVOID* payload) const {
    if (position == nullptr || *position == nullptr) return FALSE;
    *payload = (*position)->Payload;
    *position = (*position)->Next;
    return TRUE;
  }
  void RemoveAt(ListNode* position);
  BOOLEAN RemoveHead(PVOID* payload);

  // Typed forms of the payload accessors.
  template <typename T>
  BOOLEAN GetAt(LONG index, T** payload) const {
    PVOID value = nullptr;
    if (!GetAt(index, &value)) return FALSE;
    *payload = static_cast<T*>(value);
    return TRUE;
  }
  template <typename T>
  BOOLEAN RemoveHead(T** payload) {
    PVOID value = nullptr;
    if (payload == nullptr || !RemoveHead(&value)) return FALSE;
    *payload = static_cast<T*>(value);
    return TRUE;
  }
  template <typename T>
  BOOLEAN GetNext(ListNode** position, T** payload) const {
    PVOID value = nullptr;
    if (!GetNext(position, &value)) return FALSE;
    *payload = static_cast<T*>(value);
    return TRUE;
  }

 private:
  ListNode* NewNode(PVOID payload);

  ListNode* Head;
  ListNode* Tail;
  volatile LONG Count;
};

// Allocates a list header from non-paged pool with the owner's tag and initialises it; null on failure.
CObjectList* NewObjectList(ULONG ownerTag);
// Frees a header from NewObjectList (its nodes must be gone) and clears the pointer.
void DeleteObjectList(CObjectList*& list);
