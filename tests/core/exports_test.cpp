// What both drivers export of the GPU core's state utilities, fixed-stage teardown and
// 3D-blit set-up, with the linkage the project's rule gives each name (see
// support/library_exports.h).
#include <gtest/gtest.h>

#include <vector>

#include "support/library_exports.h"

namespace {

const std::vector<const char *> kExported = {
    // stm_utility_exc
    "f32_2_norm", "f32_2_int", "f32_2_f16", "stmPreProcessBCState_exc", "stmGenerateBCSharp_exc",
    "stmGenerateBCSharpForGivenFormat_exc", "stmSetFfcConfig_exc", "stmInitBlockPool_exc",
    "stmCreateBlockPool_exc", "stmRegisterBlockPool_exc", "stmGetNextBlockIdx_exc",
    "stmCheckandWrapBlockPool_exc", "stmLockBlockPool_exc", "stmUnlockBlockPool_exc",
    "stmDestroyBlockPool_exc", "stmDeInitBlockPool_exc", "stmCreateRenameBuffer_exc",
    "stmGetNextRenameBuffer_exc", "stmDestroyRenameBuffer_exc",
    // stm_sshader_exc, stm_ashader_exc, stm_ssas_cb_exc
    "stmSsDestroyCode_exc", "stmSsDestroyCb_exc", "stmAsDestroyCode_exc", "stmAsDestroyCb_exc",
    "stmSsAsReleaseCbAllocation_exc", "stmSsAsReleaseCbInfo_exc",
    // rm_3dblt_exc, 3dblt_exc (Init3DBltCmd_exc with C linkage, the table a variable)
    "rmInit3DBlt_exc", "Init3DBltCmd_exc", "SurfFmtModeTable"};

// Helpers that no outside program calls.
const std::vector<const char *> kHidden = {"stmiDestroyCodeTable_exc", "stmiReleaseCb_exc"};

TEST(CoreExportsTest, StateUtilitiesAndBlitSetUpAreExportedByTheRule)
{
    for (const char *driver : {KQG_VA_DRIVER, KQG_VDPAU_DRIVER}) {
        SCOPED_TRACE(driver);
        kqgtest::expectExports(driver, kExported, kHidden);
    }
}

}  // namespace
