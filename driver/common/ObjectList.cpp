/*
 * Keeps pointer payloads in zeroed non-paged nodes linked between Head and Tail, and changes Count
 * only after the links are set. Only Count is interlocked, while the links are plain writes, so
 * the owner's lock must cover every change; removing a node frees the node and never its payload.
 */
#include "common/ObjectList.h"

#include "common/PoolHelpers.h"

void CObjectList::Init() {
  Head = nullptr;
  Tail = nullptr;
  Count = 0;
}

ListNode* CObjectList::NewNode(PVOID payload) {
  // A zeroed node has Next and Prev null, and each Add method relies on that for the link it does
  // not set.
  auto* node = static_cast<ListNode*>(AllocateZeroedPool(sizeof(ListNode), NonPagedPoolNx, kTagListNode));
  if (node != nullptr) node->Payload = payload;
  return node;
}

ListNode* CObjectList::AddHead(PVOID payload) {
  ListNode* node = NewNode(payload);
  if (node == nullptr) return nullptr;
  node->Next = Head;
  if (Head != nullptr) {
    Head->Prev = node;
  } else {
    Tail = node;
  }
  Head = node;
  InterlockedIncrement(&Count);
  return node;
}

ListNode* CObjectList::AddTail(PVOID payload) {
  ListNode* node = NewNode(payload);
  if (node == nullptr) return nullptr;
  node->Prev = Tail;
  if (Tail != nullptr) {
    Tail->Next = node;
  } else {
    Head = node;
  }
  Tail = node;
  InterlockedIncrement(&Count);
  return node;
}

BOOLEAN CObjectList::GetAt(LONG index, PVOID* payload) const {
  // The index is checked against Count first, and the walk from Head then takes index steps.
  if (index < 0 || index >= Count) return FALSE;
  ListNode* node = Head;
  for (LONG i = 0; node != nullptr && i < index; ++i) node = node->Next;
  if (node == nullptr) return FALSE;
  *payload = node->Payload;
  return TRUE;
}

ULONG CObjectList::GetCount() const { return static_cast<ULONG>(Count); }

// Position must be a node of this list; its payload stays with the caller.
void CObjectList::RemoveAt(ListNode* position) {
  if (position->Prev != nullptr) {
    position->Prev->Next = position->Next;
  } else {
    Head = position->Next;
  }
  if (position->Next != nullptr) {
    position->Next->Prev = position->Prev;
  } else {
    Tail = position->Prev;
  }
  FreeTaggedPool(position);
  InterlockedDecrement(&Count);
}

BOOLEAN CObjectList::RemoveHead(PVOID* payload) {
  if (payload == nullptr || Head == nullptr) return FALSE;
  *payload = Head->Payload;
  RemoveAt(Head);
  return TRUE;
}

CObjectList* NewObjectList(ULONG ownerTag) {
  auto* list = static_cast<CObjectList*>(AllocateZeroedPool(sizeof(CObjectList), NonPagedPoolNx, ownerTag));
  if (list != nullptr) list->Init();
  return list;
}

// Frees only the header; FreeTaggedPool ignores null, so a second call does nothing.
void DeleteObjectList(CObjectList*& list) {
  FreeTaggedPool(list);
  list = nullptr;
}
