// The stage operations exist so that the server's stage table can name them; they write
// nothing until the stage register layouts are built.
#include "core/stm_shader_exc.h"

void stmInitShaderCsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *) {}
void stmInitShaderDsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *) {}
void stmInitShaderHsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *) {}
void stmInitShaderGsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *) {}
void stmInitShaderVsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *) {}
void stmInitShaderPsState_exc(DUZ2Server_exc *, STM_SHADER_STATE_EXC *) {}

void stmGenerateShaderCsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *) {}
void stmGenerateShaderDsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *) {}
void stmGenerateShaderHsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *) {}
void stmGenerateShaderGsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *) {}
void stmGenerateShaderVsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *) {}
void stmGenerateShaderPsRegs_exc(DUZ2Server_exc *, STM_SHADER_EXC *) {}

void stmiGenerateShaderCsInstanceRegs_exc(DUZ2Server_exc *, STM_SHADER_INSTANCE_EXC *) {}
void stmiGenerateShaderDsInstanceRegs_exc(DUZ2Server_exc *, STM_SHADER_INSTANCE_EXC *) {}
void stmiGenerateShaderHsInstanceRegs_exc(DUZ2Server_exc *, STM_SHADER_INSTANCE_EXC *) {}
void stmiGenerateShaderGsInstanceRegs_exc(DUZ2Server_exc *, STM_SHADER_INSTANCE_EXC *) {}
void stmiGenerateShaderVsInstanceRegs_exc(DUZ2Server_exc *, STM_SHADER_INSTANCE_EXC *) {}
void stmiGenerateShaderPsInstanceRegs_exc(DUZ2Server_exc *, STM_SHADER_INSTANCE_EXC *) {}
