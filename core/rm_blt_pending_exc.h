// The copy steps that resolves and shadow synchronisation call and that the blit roads
// provide: declared here with the blit roads' own signatures, and answered by stand-ins
// (weak definitions in rm_blt_pending_exc.cpp) that refuse the copy engine and return
// 0x80000001 for every copy, until the roads themselves are built.
#pragma once

#include <cstdint>

#include "core/rm_blt_exc.h"
#include "platform/export.h"

struct DUZ2Server_exc;
struct RM_RESOURCE_EXC;

// A linear copy between two buffers; offsets and size in bits.
typedef struct RMARG_BUFFERBLT_EXC {
    RM_RESOURCE_EXC *src;
    RM_RESOURCE_EXC *dst;
    uint32_t srcSubresource;
    uint32_t dstSubresource;  // the one a destination shadow is made for
    uint32_t srcOffset;       // from the start of the first allocation
    uint32_t dstOffset;
    uint32_t size;
    uint32_t options;  // bit 0: the copy request's option bit
} RMARG_BUFFERBLT_EXC;

KQG_EXPORT uint32_t rmiCanUseCeBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pArg);
KQG_EXPORT uint32_t rmiCanUseCeBufBlt_exc(DUZ2Server_exc *pServer, const RMARG_BUFFERBLT_EXC *pArg);
KQG_EXPORT int rmiCeBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
KQG_EXPORT int rmiCeBufBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pArg);
KQG_EXPORT int rmiCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
KQG_EXPORT int rmiBufferCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BUFFERBLT_EXC *pArg);
KQG_EXPORT int rmiPrepare3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pOut,
                                   const RMARG_BLT_EXC *pIn);
KQG_EXPORT int rmi3DBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg, uint32_t **ppCursor);
KQG_EXPORT int rmiEndup3DBlt_exc(DUZ2Server_exc *pServer, const RMARG_BLT_EXC *pPrepared,
                                 const RMARG_BLT_EXC *pRequest);
KQG_EXPORT int rmiVolCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
KQG_EXPORT int rm3DTilingCpuBlt_exc(DUZ2Server_exc *pServer, RMARG_BLT_EXC *pArg);
