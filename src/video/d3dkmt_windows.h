// The few kernel-mode graphics thunks of gdi32 the agent uses, declared here
// from Microsoft's public documentation (d3dkmthk.h) because the mingw
// headers lack them. Looked up at run time with GetProcAddress; never linked.
#pragma once

#include <windows.h>

namespace d3dkmt {

using NTSTATUS_ = LONG;
using D3DKMT_HANDLE = UINT;

struct D3DKMT_OPENADAPTERFROMLUID {
  LUID AdapterLuid;
  D3DKMT_HANDLE hAdapter;
};

struct D3DKMT_CLOSEADAPTER {
  D3DKMT_HANDLE hAdapter;
};

enum KMTQUERYADAPTERINFOTYPE : int {
  KMTQAITYPE_ADAPTERTYPE = 15,
};

struct D3DKMT_QUERYADAPTERINFO {
  D3DKMT_HANDLE hAdapter;
  KMTQUERYADAPTERINFOTYPE Type;
  VOID* pPrivateDriverData;
  UINT PrivateDriverDataSize;
};

// D3DKMT_ADAPTERTYPE is a union of bit fields over one UINT; only the bits
// are read here (bit 0 RenderSupported, bit 2 SoftwareDevice).
struct D3DKMT_ADAPTERTYPE {
  UINT Value;
};

enum D3DKMT_SCHEDULINGPRIORITYCLASS : int {
  D3DKMT_SCHEDULINGPRIORITYCLASS_IDLE = 0,
  D3DKMT_SCHEDULINGPRIORITYCLASS_BELOW_NORMAL = 1,
  D3DKMT_SCHEDULINGPRIORITYCLASS_NORMAL = 2,
  D3DKMT_SCHEDULINGPRIORITYCLASS_ABOVE_NORMAL = 3,
  D3DKMT_SCHEDULINGPRIORITYCLASS_HIGH = 4,
  D3DKMT_SCHEDULINGPRIORITYCLASS_REALTIME = 5,
};

using PFN_OpenAdapterFromLuid = NTSTATUS_(APIENTRY*)(const D3DKMT_OPENADAPTERFROMLUID*);
using PFN_QueryAdapterInfo = NTSTATUS_(APIENTRY*)(const D3DKMT_QUERYADAPTERINFO*);
using PFN_CloseAdapter = NTSTATUS_(APIENTRY*)(const D3DKMT_CLOSEADAPTER*);
using PFN_SetProcessSchedulingPriorityClass = NTSTATUS_(APIENTRY*)(HANDLE, D3DKMT_SCHEDULINGPRIORITYCLASS);

static_assert(sizeof(D3DKMT_OPENADAPTERFROMLUID) == 12);
static_assert(sizeof(D3DKMT_ADAPTERTYPE) == 4);

}  // namespace d3dkmt
