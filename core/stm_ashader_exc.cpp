#include "core/stm_ashader_exc.h"

#include "core/Server_exc.h"

void stmAsDestroyCode_exc(DUZ2Server_exc *pServer)
{
    stmiDestroyCodeTable_exc(&pServer->asCode);
}

void stmAsDestroyCb_exc(DUZ2Server_exc *pServer)
{
    stmiReleaseCb_exc(pServer, &pServer->asCb2);
    stmiReleaseCb_exc(pServer, &pServer->asCb1);
}
