// State manager: the stage operations that the server's stage table dispatches to.
#pragma once

#include "platform/export.h"

struct DUZ2Server_exc;
struct STM_SHADER_STATE_EXC;
struct STM_SHADER_EXC;
struct STM_SHADER_INSTANCE_EXC;

typedef void (*PFN_STM_INIT_STAGE_STATE)(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
typedef void (*PFN_STM_GENERATE_STAGE_REGS)(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
typedef void (*PFN_STM_GENERATE_INSTANCE_REGS)(DUZ2Server_exc *pServer,
                                               STM_SHADER_INSTANCE_EXC *pInstance);

KQG_EXPORT void stmInitShaderCsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderDsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderHsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderGsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderVsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);
KQG_EXPORT void stmInitShaderPsState_exc(DUZ2Server_exc *pServer, STM_SHADER_STATE_EXC *pState);

KQG_EXPORT void stmGenerateShaderCsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderDsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderHsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderGsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderVsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);
KQG_EXPORT void stmGenerateShaderPsRegs_exc(DUZ2Server_exc *pServer, STM_SHADER_EXC *pShader);

KQG_EXPORT void stmiGenerateShaderCsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderDsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderHsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderGsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderVsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
KQG_EXPORT void stmiGenerateShaderPsInstanceRegs_exc(DUZ2Server_exc *pServer,
                                                     STM_SHADER_INSTANCE_EXC *pInstance);
