#include "core/stm_sshader_exc.h"

#include "core/Server_exc.h"
#include "platform/OS/Linux/os_mem_icd.h"

void stmiDestroyCodeTable_exc(STM_SSAS_CODE_TABLE_EXC *pCode)
{
    utlDestroyInstanceCache(pCode->pCache);
    pCode->pCache = nullptr;
    osFreeMem(pCode->pRecords);
    pCode->pRecords = nullptr;
    pCode->count = 0;
}

void stmSsDestroyCode_exc(DUZ2Server_exc *pServer)
{
    stmiDestroyCodeTable_exc(&pServer->ssCode);
}

void stmSsDestroyCb_exc(DUZ2Server_exc *pServer)
{
    stmiReleaseCb_exc(pServer, &pServer->ssStateCb);
    stmiReleaseCb_exc(pServer, &pServer->ssViewportCb);
}
