// Built-in description of the per-application 3D settings: the user setting file's name,
// the feature list, the default global setting and the callbacks that read one packed entry
// of the user setting file.
#pragma once

#include <wchar.h>

#include "platform/export.h"

// Eight setting codes, fields 1 to 8. Value[0] is the vertical-sync mode; Value[2] and
// Value[3] are modes that the server turns into hardware options.
typedef struct UTIL_CFG3D_SETTING {
    unsigned int Value[8];
} UTIL_CFG3D_SETTING;

typedef unsigned int (*PFN_CFG3D_ENABLE)(const void* pEntry);
typedef void (*PFN_CFG3D_MAPPATCH)(const void* pEntry, UTIL_CFG3D_SETTING* pSetting);

typedef struct ACMARG_LOADDATA {
    unsigned int FeatureCount;
    const unsigned int* pFeatures;
    const UTIL_CFG3D_SETTING* pDefGlobalSetting;
    void* pReserved[2];  // not filled by Cfg3DGetConst
    unsigned int Version;
    PFN_CFG3D_ENABLE pfnEnable;
    PFN_CFG3D_MAPPATCH pfnMapPatch;
} ACMARG_LOADDATA;

// Stores the user setting file's name and fills the descriptor; either may be null.
KQG_EXPORT void Cfg3DGetConst(const wchar_t** ppFileName, ACMARG_LOADDATA* pLoadData);
// 1 when the packed entry is enabled, else 0 (also for a null entry).
KQG_EXPORT unsigned int Cfg3DEnable(const void* pEntry);
// Unpacks the entry into the setting; fields whose packed code means "keep" are left as they
// were. A null entry clears the setting.
KQG_EXPORT void Cfg3DMapPatch(const void* pEntry, UTIL_CFG3D_SETTING* pSetting);
