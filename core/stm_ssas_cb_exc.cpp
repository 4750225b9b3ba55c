#include "core/stm_ssas_cb_exc.h"

#include <cstring>

#include "platform/OS/Linux/os_mem_icd.h"

int stmSsAsReleaseCbAllocation_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo)
{
    if (!pInfo->allocation.hAllocation)
        return 0;
    const int status = mmFree_exc(pServer, &pInfo->allocation);
    std::memset(&pInfo->allocation, 0, sizeof(pInfo->allocation));
    return status;
}

void stmSsAsReleaseCbInfo_exc(DUZ2Server_exc *, STM_SSAS_CB_INFO *pInfo)
{
    if (!pInfo->ownsHostCopy || !pInfo->pHostCopy)
        return;
    osFreeMem(pInfo->pHostCopy);
    pInfo->pHostCopy = nullptr;
    // The command words lived behind the contents.
    pInfo->pCommand = nullptr;
}

void stmiReleaseCb_exc(DUZ2Server_exc *pServer, STM_SSAS_CB_INFO *pInfo)
{
    stmSsAsReleaseCbAllocation_exc(pServer, pInfo);
    stmSsAsReleaseCbInfo_exc(pServer, pInfo);
}
