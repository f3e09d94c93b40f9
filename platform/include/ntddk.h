// The wider kernel API; everything the driver uses is declared by wdm.h.
#pragma once

#include "wdm.h"
