/*
 * Weak fallbacks for the copy steps: the linker takes them where no ordinary definition of the
 * same function exists and drops them where one does, so callers need no change. They issue no
 * commands and write no pixels; a caller learns from the returned status that nothing was copied.
 */
#include "core/rm_blt_pending_exc.h"

namespace {

constexpr int kNotSupported = static_cast<int>(0x80000001);

}  // namespace

__attribute__((weak)) uint32_t rmiCanUseCeBlt_exc(DUZ2Server_exc *, const RMARG_BLT_EXC *)
{
    return 0;
}

__attribute__((weak)) uint32_t rmiCanUseCeBufBlt_exc(DUZ2Server_exc *, const RMARG_BUFFERBLT_EXC *)
{
    return 0;
}

__attribute__((weak)) int rmiCeBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *)
{
    return kNotSupported;
}

__attribute__((weak)) int rmiCeBufBlt_exc(DUZ2Server_exc *, RMARG_BUFFERBLT_EXC *)
{
    return kNotSupported;
}

__attribute__((weak)) int rmiCpuBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *)
{
    return kNotSupported;
}

__attribute__((weak)) int rmiBufferCpuBlt_exc(DUZ2Server_exc *, RMARG_BUFFERBLT_EXC *)
{
    return kNotSupported;
}

// Succeeds with an unchanged copy of the request, so the prepared request is usable and the
// refusal comes from the blit step.
__attribute__((weak)) int rmiPrepare3DBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *pOut,
                                              const RMARG_BLT_EXC *pIn)
{
    *pOut = *pIn;
    return 0;
}

__attribute__((weak)) int rmi3DBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *, uint32_t **)
{
    return kNotSupported;
}

__attribute__((weak)) int rmiEndup3DBlt_exc(DUZ2Server_exc *, const RMARG_BLT_EXC *,
                                            const RMARG_BLT_EXC *)
{
    return 0;
}

__attribute__((weak)) int rmiVolCpuBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *)
{
    return kNotSupported;
}

__attribute__((weak)) int rm3DTilingCpuBlt_exc(DUZ2Server_exc *, RMARG_BLT_EXC *)
{
    return kNotSupported;
}
