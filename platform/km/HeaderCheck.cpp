// Every Windows-named header compiles on its own and together.
#include <devpkey.h>
#include <drmk.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>
#include <ntddk.h>
#include <ntstrsafe.h>
#include <portcls.h>
#include <stdunk.h>
#include <wdm.h>
#include <wpp_trace.h>
#include <testing/platform.h>
