// The driver's tagged-pool helpers: every driver allocation names its pool type and tag.
#pragma once

#include <wdm.h>

PVOID AllocateZeroedPool(SIZE_T size, POOL_TYPE poolType, ULONG tag);
void FreeTaggedPool(PVOID block);
