#include "core/rm_3dblt_exc.h"

#include "core/Server_exc.h"
#include "platform/esc_icd_linux.h"

namespace {

constexpr int kNotSupported = static_cast<int>(0x80000001);
constexpr uint32_t kBlockSubCode = 36;
// Template word 241: bits 4-7 are the hit-test size.
constexpr uint32_t kHittestWord = 241;
constexpr uint32_t kHittestSize = 0xf0;

// Asks the kernel for the block.
int fetchBlock(DUZ2Server_exc *pServer)
{
    if (!pServer->pService)
        return 0;
    DUZ2ARG_ESCAPE2 escape{};
    escape.pService = pServer->pService;
    escape.contextIndex = 0;
    escape.subCode = kBlockSubCode;
    escape.pOutput = pServer->blt3DBlock;
    escape.outputSize = sizeof(pServer->blt3DBlock);
    return DUZ2Escape2(&escape);
}

}  // namespace

int rmInit3DBlt_exc(DUZ2Server_exc *pServer)
{
    const int status = fetchBlock(pServer);
    if (status < 0)
        return status;
    Init3DBltCmd_exc(pServer->pHWInfo ? pServer->pHWInfo->chipId : 0, &pServer->blt3DTemplate,
                     pServer->blt3DBlock);
    const bool forceHittestZero = pServer->options.KQGDW_ForceHittestSizeZero != 0;
    if (forceHittestZero)
        pServer->blt3DTemplate.dw[kHittestWord] &= ~kHittestSize;
    if (pServer->pImage)
        pServer->pImage->blt3DReady = forceHittestZero ? 1 : 0;
    return status;
}

int rmiPrepare3DBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *, const RMARG_BLT_EXC *)
{
    return kNotSupported;
}

int rmi3DBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *, uint32_t **)
{
    return kNotSupported;
}

int rmiEndup3DBlt_exc(DUZ2Server_exc *, const RMARG_BLT_EXC *, const RMARG_BLT_EXC *)
{
    return kNotSupported;
}
